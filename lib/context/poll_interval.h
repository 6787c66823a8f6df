// The growing, slightly randomised intervals at which a shutdown polls its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace lib::context {

// The base of the first interval, and the ceiling at which the doubling of the bases stops.
inline constexpr std::chrono::nanoseconds kFirstPollBase = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds kMaxPollBase = std::chrono::milliseconds(500);
// The random extra of an interval is below base / kPollExtraDivisor (less than 10 %).
inline constexpr std::int64_t kPollExtraDivisor = 10;

// Draws a whole number uniformly from [0, bound); bound is always at least 1.
using UniformDraw = std::function<std::int64_t(std::int64_t bound)>;

// The sequence of poll intervals: interval k is base(k) plus a uniform extra in
// [0, base(k) / 10), with bases 1, 2, 4, ..., 256, 500, 500, ... milliseconds. One thread at a
// time may use it, and copies share the generator.
class PollIntervals {
 public:
  // Draws the extras from a generator seeded from the system's entropy.
  PollIntervals();
  // Draws the extras from draw, which must return values in [0, bound).
  explicit PollIntervals(UniformDraw draw);

  // Returns the next interval of the sequence, starting with interval 0.
  std::chrono::nanoseconds Next();

 private:
  std::chrono::nanoseconds base_ = kFirstPollBase;
  UniformDraw draw_;
};

}  // namespace lib::context
