/*
 * Checks the interval sequence with fixed draws, where exact values can be compared, and then with
 * the default random draw, where only the range and some variation can be. No test sleeps, because
 * Next merely computes a duration.
 */
#include "lib/context/poll_interval.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace lib::context {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PollIntervalsTest, BasesDoubleFromOneMillisecondAndStopAt500) {
  std::vector<std::int64_t> bounds;
  // A draw of zero makes each interval equal its base, while the recorded bounds show what range
  // was asked for.
  PollIntervals intervals([&bounds](std::int64_t bound) {
    bounds.push_back(bound);
    return std::int64_t{0};
  });
  const std::vector<milliseconds> bases = {milliseconds(1),   milliseconds(2),   milliseconds(4),
                                           milliseconds(8),   milliseconds(16),  milliseconds(32),
                                           milliseconds(64),  milliseconds(128), milliseconds(256),
                                           milliseconds(500), milliseconds(500), milliseconds(500)};
  for (std::size_t k = 0; k < bases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(intervals.Next(), nanoseconds(bases[k]));
    EXPECT_EQ(bounds[k], nanoseconds(bases[k]).count() / 10);
  }
}

TEST(PollIntervalsTest, ExtraComesFromTheSourceOnTopOfTheBase) {
  // The largest draw allowed: 1 ms is 1,000,000 ns, the bound is 100,000, so the extra is 99,999
  // ns.
  PollIntervals intervals([](std::int64_t bound) { return bound - 1; });
  EXPECT_EQ(intervals.Next(), milliseconds(1) + nanoseconds(99'999));
  EXPECT_EQ(intervals.Next(), milliseconds(2) + nanoseconds(199'999));
}

TEST(PollIntervalsTest, RealExtrasStayBelowTenPercentAndVary) {
  PollIntervals intervals;
  nanoseconds base = milliseconds(1);
  bool sawExtra = false;
  for (int k = 0; k < 200; ++k) {
    SCOPED_TRACE(k);
    const nanoseconds interval = intervals.Next();
    EXPECT_GE(interval, base);
    EXPECT_LT(interval, base + base / 10);
    sawExtra = sawExtra || interval > base;
    // Repeats the doubling of Next, including the step from 256 ms, where 512 is cut to 500.
    base = std::min(base * 2, nanoseconds(milliseconds(500)));
  }
  EXPECT_TRUE(sawExtra);
}

}  // namespace
}  // namespace lib::context
