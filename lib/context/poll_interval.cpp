/*
 * Produces poll intervals by doubling a stored base up to a ceiling and adding a random extra from
 * a replaceable draw function. The default draw owns a seeded generator.
 */
#include "lib/context/poll_interval.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace lib::context {
namespace {

std::uint64_t entropySeed() {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    // Two 32-bit draws fill the upper and lower halves of the seed.
    seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (...) {
    // No entropy device: the clock alone still varies from run to run.
  }
  return seed;
}

UniformDraw systemDraw() {
  // Held by shared_ptr so that the const call operator can advance the engine.
  auto engine = std::make_shared<std::mt19937_64>(entropySeed());
  return [engine](std::int64_t bound) {
    return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(*engine);
  };
}

}  // namespace

PollIntervals::PollIntervals() : draw_(systemDraw()) {}

PollIntervals::PollIntervals(UniformDraw draw) : draw_(std::move(draw)) {}

// The first call has a base of 1,000,000 ns and a bound of 100,000, giving 1,000,000 to 1,099,999
// ns.
std::chrono::nanoseconds PollIntervals::Next() {
  const std::chrono::nanoseconds base = base_;
  const std::int64_t extraBound = std::max<std::int64_t>(base.count() / kPollExtraDivisor, 1);
  const std::chrono::nanoseconds interval = base + std::chrono::nanoseconds(draw_(extraBound));
  base_ = std::min(base * 2, kMaxPollBase);
  return interval;
}

}  // namespace lib::context
