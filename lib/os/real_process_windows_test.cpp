// What the real process reads of the real system on Windows, which has no control groups: no
// CPU quota, and the machine's memory as the limit.
#include <gtest/gtest.h>

#include "lib/os/cgroup.h"
#include "lib/os/memory_limit.h"

namespace lib::os {
namespace {

TEST(ProcessCpuQuotaTest, NoneWithoutControlGroups) {
  EXPECT_EQ(ProcessCpuQuota(), std::nullopt);
}

TEST(ProcessMemoryLimitTest, TheRealProcessGetsThePhysicalMemory) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  ASSERT_GT(physical, 0u);
  const MemoryLimit limit = ProcessMemoryLimit();
  EXPECT_EQ(limit.source, MemorySource::kPhysical);
  EXPECT_EQ(limit.bytes, physical);
}

}  // namespace
}  // namespace lib::os
