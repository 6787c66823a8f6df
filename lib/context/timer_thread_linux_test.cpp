// The timer's thread, counted in /proc/self/task (Linux): a cancel ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/context/context.h"

namespace lib::context {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 2s;

// Threads of this process, to see that a timer thread does not outlive its cancel.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// True when the count of threads comes to n within the time given: a joined thread leaves
// /proc/self/task a moment after the join has returned.
bool threadCountComesTo(std::size_t n, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (threadCount() != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, CancelBeforeDeadlineStopsAndJoinsTheTimer) {
  const std::size_t before = threadCount();
  const auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = ExpiringChild(Root(), 100ms);
  EXPECT_EQ(threadCount(), before + 1);
  cancel();
  EXPECT_EQ(ctx->Error(), "context canceled");
  // Well before the timer's deadline: the cancel ended its thread rather than left it asleep.
  EXPECT_TRUE(threadCountComesTo(before, 50ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ctx->Error(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
}

}  // namespace
}  // namespace lib::context
