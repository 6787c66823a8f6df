// What the real process reads of the real system on Linux: the same through the root "/" as
// through the default root, and a memory limit that agrees with the kernel's own count.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/os/cgroup.h"
#include "lib/os/memory_limit.h"

namespace lib::os {
namespace {

TEST(ProcessCpuQuotaTest, TheRealProcessReadsTheSameUnderSlash) {
  EXPECT_EQ(ProcessCpuQuotaUnder("/"), ProcessCpuQuota());
}

// Whatever this machine runs the test in: an answer, and a cgroup limit that counts.
TEST(ProcessMemoryLimitTest, TheRealProcessGetsAConsistentAnswer) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  ASSERT_GT(physical, 0u);
  // The kernel's count by another road: MemTotal in KiB, the same number unless a container
  // shows its own limit there.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:")
    meminfo.ignore(1 << 10, '\n');
  if (meminfo >> kib) {
    EXPECT_GE(physical, kib * 1024);
  }
  const MemoryLimit limit = ProcessMemoryLimit();
  const MemoryLimit underSlash = ProcessMemoryLimitUnder("/");
  EXPECT_EQ(underSlash.bytes, limit.bytes);
  EXPECT_EQ(underSlash.source, limit.source);
  ASSERT_NE(limit.source, MemorySource::kUnknown);
  EXPECT_GT(limit.bytes, 0u);
  if (limit.source == MemorySource::kCgroup) {
    EXPECT_LE(limit.bytes, physical);
  } else {
    EXPECT_EQ(limit.bytes, physical);
  }
}

}  // namespace
}  // namespace lib::os
