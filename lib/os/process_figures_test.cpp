#include "lib/os/process_figures.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

namespace lib::os {
namespace {

double rusageCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Each figure against what the system says another way, or against a change the test makes.
TEST(ProcessFigures, AgreeWithTheSystem) {
  // Some CPU time to see.
  volatile double x = 0;
  while (rusageCpuSeconds() < 0.1)
    for (int i = 0; i < 100000; ++i)
      x = x + i;

  const ProcessFigures before = ReadProcessFigures();
  ASSERT_TRUE(before.cpuTime && before.residentBytes && before.openDescriptors &&
              before.maxDescriptors && before.startTime);
  // The kernel counts in ticks (10 ms) what getrusage gives in microseconds.
  EXPECT_NEAR(std::chrono::duration<double>(*before.cpuTime).count(), rusageCpuSeconds(), 0.05);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(*before.maxDescriptors, limit.rlim_cur);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = std::chrono::duration<double>(*before.startTime).count();
  EXPECT_LE(start, now + 1);
  EXPECT_GE(start, now - 600);  // this test program started just now

  // Two more descriptors, and 64 MiB touched.
  std::FILE* a = std::tmpfile();
  std::FILE* b = std::tmpfile();
  ASSERT_TRUE(a && b);
  // Written through volatile, so that no optimizer leaves the memory out.
  std::vector<char> touched(64 << 20);
  volatile char* page = touched.data();
  for (std::size_t i = 0; i < touched.size(); i += 4096)
    page[i] = 1;
  const ProcessFigures after = ReadProcessFigures();
  EXPECT_EQ(*after.openDescriptors, *before.openDescriptors + 2);
  EXPECT_GE(*after.residentBytes, *before.residentBytes + (48u << 20));
  std::fclose(a);
  std::fclose(b);
  EXPECT_EQ(*ReadProcessFigures().openDescriptors, *before.openDescriptors);
}

}  // namespace
}  // namespace lib::os
