#include "lib/metrics/exposition.h"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lib::metrics {
namespace {

TEST(Exposition, FamiliesAndSamples) {
  Exposition e;
  e.Family("jobs_total", Type::kCounter, "Jobs done.");
  e.Sample("jobs_total", {{"kind", "a"}, {"queue", "b"}}, std::uint64_t{18446744073709551615u});
  e.Sample("jobs_total", std::uint64_t{0});
  e.Family("load", Type::kGauge, "Load.");
  e.Sample("load", 0.25);
  e.Sample("load", 1e21);
  e.Sample("load", std::numeric_limits<double>::infinity());
  e.Sample("load", -std::numeric_limits<double>::infinity());
  e.Sample("load", std::nan(""));
  EXPECT_EQ(e.text(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{kind=\"a\",queue=\"b\"} 18446744073709551615\n"
            "jobs_total 0\n"
            "# HELP load Load.\n"
            "# TYPE load gauge\n"
            "load 0.25\n"
            "load 1e+21\n"
            "load +Inf\n"
            "load -Inf\n"
            "load NaN\n");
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
  const std::array<double, 3> bounds{0.00025, 0.5, 10};
  const std::array<std::uint64_t, 4> counts{2, 0, 3, 4};  // the last: above every bound
  Exposition e;
  e.Histogram("wait_seconds", "Waits.", bounds, counts, 61.5);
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
