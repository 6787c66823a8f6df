/*
 * Checks how the CPU quota is read from cgroup files and how it is rounded into a count of CPUs.
 * The quota tests write small trees of mountinfo, cgroup and quota files with makeTree and pass
 * the new folder to ProcessCpuQuotaUnder as its root, so the limits of the host running them play
 * no part. One test covers well-formed trees, with or without a quota in force; the next covers
 * input that must count as no quota. The last gives CpusWithinQuota plain numbers and touches no
 * files.
 */
#include "lib/os/cgroup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/os/fake_cgroup_tree.h"

namespace lib::os {
namespace {

// Adds nothing to its base: it gives these tests makeTree, the cleanup and a suite name of their
// own.
class CpuQuotaTest : public FakeCgroupTree {};

// More CPUs than any quota here, so that the worker count shows the quota's rounding.
constexpr std::size_t kManyCpus = 64;

// The super options name two controllers, so cpu is found only if they are split at commas, while
// the comma in the mount point must stay part of the path. The optional field shared:10 moves the
// lone dash from index 6 to 7, which is why the reader searches for it.
constexpr const char* kV1CpuCpuacctMount =
    "33 31 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// Some rows plant a quota where only a wrong lookup would find it. In the row about the mount,
// 10000 over 100000 lies above the mount point and again under a repeated docker/abc; reading
// either would give 0.1 and 1 CPU instead of no quota and 64. In the hybrid row the memory
// hierarchy holds the same decoy. In the nested row the levels give 4, 2.5 and 3, so 2.5 binds and
// rounds up to 3.
TEST_F(CpuQuotaTest, SmallestQuotaUpToTheMount) {
  struct Row {
    const char* name;
    Files files;
    // Compared exactly, which works because these quotients fit a double without rounding, such as
    // 150000 / 100000 = 1.5.
    std::optional<double> quota;
    std::size_t cpus;  // with kManyCpus in the affinity
  } rows[] = {
      {"v2 quota on the process's own cgroup",
       {{"proc/self/mountinfo", std::string(kRootFs) + kV2Mount},
        {"proc/self/cgroup", "0::/app.slice/svc.service\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/app.slice/svc.service/cpu.max", "200000 100000\n"}},
       2.0,
       2},
      {"v2 quota only on a parent, rounded up",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       1.5,
       2},
      {"v2 half a CPU still runs one",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       0.5,
       1},
      {"v2 nested quotas of different periods: the smallest, in the middle, binds",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b/c\n"},
        {"sys/fs/cgroup/a/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "25000 10000\n"},
        {"sys/fs/cgroup/a/b/c/cpu.max", "300000 100000\n"}},
       2.5,
       3},
      {"v2 garbage on one level, a quota on its parent",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "50000\n"}},
       1.0,
       1},
      {"v2 max on every level",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt,
       kManyCpus},
      {"container: mount root / shows the process's cgroup /",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1.0,
       1},
      {"nothing above the mount is read",
       {{"proc/self/mountinfo",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/docker/abc\n"},
        {"sys/fs/cpu.max", "10000 100000\n"},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/docker/abc/cpu.max", "10000 100000\n"}},
       std::nullopt,
       kManyCpus},
      {"v1 quota over period, cpu beside cpuacct",
       {{"proc/self/mountinfo", std::string(kRootFs) + kV1CpuCpuacctMount},
        {"proc/self/cgroup", "3:cpu,cpuacct:/x\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       1.5,
       2},
      {"v1 quota on a parent, -1 on the process's own cgroup",
       {{"proc/self/mountinfo", kV1CpuMount},
        {"proc/self/cgroup", "1:cpu:/a/b\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       0.5,
       1},
      {"v1 -1 on every level",
       {{"proc/self/mountinfo", kV1CpuMount},
        {"proc/self/cgroup", "1:cpu:/a\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt,
       kManyCpus},
      {"hybrid: cgroup2 without controllers, the quota in the v1 cpu hierarchy",
       {{"proc/self/mountinfo", std::string(kV1CpuMount) + kV1MemoryMount + kHybridV2Mount},
        {"proc/self/cgroup", "4:memory:/process_api/5b3f\n1:cpu:/svc\n0::/svc\n"},
        {"sys/fs/cgroup/unified/svc/cgroup.controllers", ""},
        {"sys/fs/cgroup/memory/process_api/5b3f/cpu.cfs_quota_us", "10000\n"},
        {"sys/fs/cgroup/memory/process_api/5b3f/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"}},
       3.0,
       3},
      {"quotas in both hierarchies, cpu in a combined v1 controller list: the smaller binds",
       {{"proc/self/mountinfo", std::string(kV1CpuMemoryMount) + kHybridV2Mount},
        {"proc/self/cgroup", "5:cpu,memory:/x\n0::/x\n"},
        {"sys/fs/cgroup/cpu,memory/x/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,memory/x/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/x/cpu.max", "150000 100000\n"}},
       1.5,
       2},
      {"cpuacct mounted apart, as on this kind of host, is not cpu",
       {{"proc/self/mountinfo",
         "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n" +
             std::string(kV1CpuMount)},
        {"proc/self/cgroup", "2:cpuacct:/x\n1:cpu:/x\n"},
        {"sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       2.0,
       2},
      {"a hierarchy named cpu is not the cpu controller",
       {{"proc/self/mountinfo",
         "40 31 0:37 / /sys/fs/cgroup/named rw - cgroup cgroup rw,name=cpu\n"},
        {"proc/self/cgroup", "2:name=cpu:/x\n"},
        {"sys/fs/cgroup/named/x/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/named/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt,
       kManyCpus},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each call writes into a new numbered folder, so files of an earlier row cannot leak into
    // this one.
    const std::optional<double> quota = ProcessCpuQuotaUnder(makeTree(row.files));
    EXPECT_EQ(quota, row.quota);
    // Without a quota the affinity comes back unchanged, hence kManyCpus in those rows.
    EXPECT_EQ(CpusWithinQuota(kManyCpus, quota), row.cpus);
  }
}

TEST_F(CpuQuotaTest, MissingOrGarbageFilesAreNoQuota) {
  // Each value fails at a different point. One field, three fields, or the empty field that a
  // double space makes are refused because exactly two are needed. A zero on either side is
  // refused before the division. A sign, a fraction or trailing junk fails because the whole field
  // must be digits, and the 23-digit number overflows 64 bits. An empty file and one of 200 bytes,
  // above the limit of 64, are already turned down by ReadCgroupFile.
  const std::string v2Values[] = {
      "150000",
      "150000 100000 1",
      "0 100000",
      "150000 0",
      "1.5 1",
      "-50000 100000",
      "max",
      "",
      "50000 100000junk",
      "150000  100000",
      "99999999999999999999999 100000",
      std::string(200, '1'),
  };
  for (const std::string& value : v2Values) {
    SCOPED_TRACE("cpu.max: '" + value + "'");
    // Mount and cgroup path are valid here, and the mount's top folder has no cpu.max, so the
    // value under test alone decides the result.
    EXPECT_EQ(ProcessCpuQuotaUnder(makeTree({{"proc/self/mountinfo", kV2Mount},
                                             {"proc/self/cgroup", "0::/a\n"},
                                             {"sys/fs/cgroup/a/cpu.max", value}})),
              std::nullopt);
  }

  // In v1 the quota and the period are separate files, and both must exist and parse to numbers
  // above 0. So 1e5 is refused at the e, and "50 000" at the space.
  struct V1 {
    const char* quota;  // nullptr: no such file
    const char* period;
  } v1Values[] = {{"-2", "100000"}, {"abc", "100000"},  {"50000", "0"},
                  {"50000", "-1"},  {"50000", nullptr}, {nullptr, "1000"},
                  {"0", "100000"},  {"50000", "1e5"},   {"50 000", "100000"}};
  for (const V1& v : v1Values) {
    SCOPED_TRACE(std::string("quota '") + (v.quota ? v.quota : "(none)") + "', period '" +
                 (v.period ? v.period : "(none)") + "'");
    Files files{{"proc/self/mountinfo", kV1CpuMount}, {"proc/self/cgroup", "1:cpu:/a\n"}};
    // A null pointer leaves the file out of the tree; it must not reach emplace_back, since a
    // std::string cannot be built from null.
    if (v.quota) files.emplace_back("sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", v.quota);
    if (v.period) files.emplace_back("sys/fs/cgroup/cpu/a/cpu.cfs_period_us", v.period);
    EXPECT_EQ(ProcessCpuQuotaUnder(makeTree(files)), std::nullopt);
  }

  // The quota needs both proc files: mountinfo tells where the hierarchy is mounted, and cgroup
  // tells which path in it is the process's own. With either one gone no folder is found, so the
  // valid cpu.max of 0.5 CPUs goes unread. In the last tree cpu.max is itself a directory, which
  // yields no bytes even where opening it succeeds.
  struct Tree {
    const char* name;
    Files files;
  } trees[] = {
      {"empty tree", {}},
      {"no mountinfo",
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}},
      {"no cgroup file",
       {{"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}},
      {"cpu.max is a folder",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max/x", "50000 100000\n"}}},
  };
  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.name);
    EXPECT_EQ(ProcessCpuQuotaUnder(makeTree(tree.files)), std::nullopt);
  }
}

// The edges matter most here. A quota equal to the affinity, 2.0 against 2, gives the affinity;
// 3.01 rounds up to 4, while 3.0 stays 3. An affinity of 0 is first raised to 1. The 1e30 row
// guards the order of steps: the comparison with the affinity must come before the conversion to
// size_t, which cannot hold that number.
TEST(CpusWithinQuotaTest, TheSmallerOfAffinityAndQuotaRoundedUp) {
  struct Row {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t expected;
  } rows[] = {
      {4, 1.5, 2},   {1, 4.0, 1}, {4, std::nullopt, 4}, {4, 0.5, 1},
      {4, 0.001, 1}, {2, 2.0, 2}, {8, 3.0, 3},          {8, 3.01, 4},
      {2, 1e30, 2},  {0, 0.5, 1}, {0, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("affinity " + std::to_string(row.affinity) + ", quota " +
                 (row.quota ? std::to_string(*row.quota) : "none"));
    EXPECT_EQ(CpusWithinQuota(row.affinity, row.quota), row.expected);
  }
}

}  // namespace
}  // namespace lib::os
