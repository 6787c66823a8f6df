#include "lib/metrics/exposition.h"

#include <array>
#include <chrono>

#include <gtest/gtest.h>

namespace lib::metrics {
namespace {

TEST(Exposition, FamiliesAndSamples) {
  using std::chrono::nanoseconds;
  Exposition e;
  e.Family("jobs_total", Type::kCounter, "Jobs done.");
  e.Sample("jobs_total", {{"kind", "a"}, {"queue", "b"}}, std::uint64_t{18446744073709551615u});
  e.Sample("jobs_total", std::uint64_t{0});
  e.Family("wait_seconds", Type::kGauge, "Seconds, from nanoseconds.");
  for (const std::int64_t ns : {0LL, 1LL, 250'000LL, 1'500'000'000LL, 20'000'200'002LL,
                                1'765'900'000'250'000'000LL, -1'000'000'100LL}) {
    e.Sample("wait_seconds", nanoseconds(ns));
  }
  EXPECT_EQ(e.text(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{kind=\"a\",queue=\"b\"} 18446744073709551615\n"
            "jobs_total 0\n"
            "# HELP wait_seconds Seconds, from nanoseconds.\n"
            "# TYPE wait_seconds gauge\n"
            "wait_seconds 0\n"
            "wait_seconds 0.000000001\n"
            "wait_seconds 0.00025\n"
            "wait_seconds 1.5\n"
            "wait_seconds 20.000200002\n"
            "wait_seconds 1765900000.25\n"
            "wait_seconds -1.0000001\n");
}

// A label value may hold anything, a help text anything but its own line's end.
TEST(Exposition, Escaping) {
  Exposition e;
  e.Family("x", Type::kGauge, "a \\ b\nc \"d\"");
  e.Sample("x", {{"v", "q\"b\\n\nz"}}, std::uint64_t{1});
  EXPECT_EQ(e.text(),
            "# HELP x a \\\\ b\\nc \"d\"\n"
            "# TYPE x gauge\n"
            "x{v=\"q\\\"b\\\\n\\nz\"} 1\n");
}

TEST(Exposition, HistogramBucketsAreCumulative) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::array<nanoseconds, 3> bounds{nanoseconds(250'000), milliseconds(500),
                                          milliseconds(10'000)};
  const std::array<std::uint64_t, 4> counts{2, 0, 3, 4};  // the last: above every bound
  Exposition e;
  e.Histogram("wait_seconds", "Waits.", bounds, counts, milliseconds(61'500));
  EXPECT_EQ(e.text(),
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.00025\"} 2\n"
            "wait_seconds_bucket{le=\"0.5\"} 2\n"
            "wait_seconds_bucket{le=\"10\"} 5\n"
            "wait_seconds_bucket{le=\"+Inf\"} 9\n"
            "wait_seconds_sum 61.5\n"
            "wait_seconds_count 9\n");
}

}  // namespace
}  // namespace lib::metrics
