/*
 * Builds small fake trees of /proc and cgroup files and checks which memory limit the lookup takes
 * from them. Each test is a table: a row's files go through makeTree, the path it gives becomes
 * the root for ProcessMemoryLimitUnder, and expectLimit judges both the number and its source. The
 * cgroup files come from the tree but the physical memory is the real machine's, so the rows that
 * expect a cgroup limit need a machine with at least 64 MiB, or the limit would be dropped as
 * larger than the memory. Many rows also plant a limit where it must not be read, so that a wrong
 * lookup shows as a wrong answer.
 */
#include "lib/os/memory_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/os/fake_cgroup_tree.h"

namespace lib::os {
namespace {

// The expected values are written in MiB while the files hold plain decimal bytes: 64 * kMiB is
// the 67108864 of the rows, 48 * kMiB is 50331648 and 32 * kMiB is 33554432.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MemoryLimitTest : public FakeCgroupTree {};

// Checks a result against an expected cgroup limit, or the machine's memory when expected is 0.
void expectLimit(const MemoryLimit& got, std::uint64_t expected) {
  // 0 is free to mean the physical memory, because parseLimit takes a cgroup limit of 0 as no
  // limit and so no cgroup answer can carry it.
  if (expected != 0) {
    // The source is checked beside the bytes, so that a fallback to the machine's memory cannot
    // pass by having the same size.
    EXPECT_EQ(got.source, MemorySource::kCgroup);
    EXPECT_EQ(got.bytes, expected);
    return;
  }
  EXPECT_EQ(got.source, MemorySource::kPhysical);
  // PhysicalMemoryBytes gives 0 when it does not know, and the comparison below would accept 0
  // against 0; this line demands a real figure.
  EXPECT_GT(got.bytes, 0u);
  EXPECT_EQ(got.bytes, PhysicalMemoryBytes());
}

// Within v2 the smallest level wins: nested limits of 100, 48 and 80 MiB give 48. Between versions
// it is not the smallest: a v1 limit of 32 MiB loses to a v2 limit of 64 MiB, since limitUnder
// returns as soon as v2 has a limit that fits. The planted limits are chosen to win if they were
// read: with the mount root /docker/abc, 1 MiB lies above the mount and 2 MiB under the unstripped
// path, both below the 64 MiB expected. Likewise "1048576k" must be refused whole, for its leading
// digits alone would make 1 MiB the smallest.
TEST_F(MemoryLimitTest, CgroupV2TakesTheSmallestLimitUpToTheMount) {
  struct Row {
    const char* name;
    // Paths are relative to the tree's root, without a leading slash, and stand for the absolute
    // paths of a real system.
    Files files;
    std::uint64_t expected;  // 0: the physical memory
  } rows[] = {
      {"limit on the process's own cgroup",
       {{"proc/self/mountinfo", std::string(kRootFs) + kV2Mount},
        {"proc/self/cgroup", "0::/app.slice/svc.service\n"},
        {"sys/fs/cgroup/app.slice/memory.max", "max\n"},
        {"sys/fs/cgroup/app.slice/svc.service/memory.max", "67108864\n"}},
       64 * kMiB},
      {"limit only on a parent, own cgroup unlimited",
       {{"proc/self/mountinfo", std::string(kRootFs) + kV2Mount},
        {"proc/self/cgroup", "0::/app.slice/svc.service\n"},
        {"sys/fs/cgroup/app.slice/memory.max", "33554432\n"},
        {"sys/fs/cgroup/app.slice/svc.service/memory.max", "max\n"}},
       32 * kMiB},
      {"nested limits: the smallest, in the middle, wins",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b/c\n"},
        {"sys/fs/cgroup/a/memory.max", "104857600\n"},
        {"sys/fs/cgroup/a/b/memory.max", "50331648\n"},
        {"sys/fs/cgroup/a/b/c/memory.max", "83886080\n"}},
       48 * kMiB},
      {"namespace: mount root / shows the process's cgroup /",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", "67108864\n"}},
       64 * kMiB},
      {"mount root /docker/abc shows /docker/abc/sub as sub; nothing above the mount is read",
       {{"proc/self/mountinfo",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/docker/abc/sub\n"},
        {"sys/fs/memory.max", "1048576\n"},
        {"sys/fs/cgroup/memory.max", "67108864\n"},
        {"sys/fs/cgroup/sub/memory.max", "max\n"},
        {"sys/fs/cgroup/docker/abc/sub/memory.max", "2097152\n"}},
       64 * kMiB},
      {"path beside the mount root (/docker/abcd is not under /docker/abc)",
       {{"proc/self/mountinfo",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/docker/abcd/sub\n"},
        {"sys/fs/cgroup/memory.max", "33554432\n"},
        {"sys/fs/cgroup/d/sub/memory.max", "33554432\n"},
        {"sys/fs/cgroup/sub/memory.max", "33554432\n"}},
       0},
      {"path above a cgroup namespace's root",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/../other\n"},
        {"sys/fs/cgroup/memory.max", "33554432\n"},
        {"sys/fs/other/memory.max", "33554432\n"}},
       0},
      {"second mount of the hierarchy shows the path the first does not",
       {{"proc/self/mountinfo",
         "30 23 0:26 /elsewhere /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
         "31 23 0:26 / /mnt/cg rw - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/memory.max", "33554432\n"},
        {"mnt/cg/a/memory.max", "67108864\n"}},
       64 * kMiB},
      {"mount point with an escaped space",
       {{"proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/a\n"},
        {"cg root/a/memory.max", "67108864\n"}},
       64 * kMiB},
      {"garbage on one level, a limit on its parent",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/memory.max", "67108864\n"},
        {"sys/fs/cgroup/a/b/memory.max", "1048576k\n"}},
       64 * kMiB},
      {"v2 preferred over v1 when both limit",
       {{"proc/self/mountinfo", std::string(kV1MemoryMount) + kHybridV2Mount},
        {"proc/self/cgroup", "4:memory:/x\n0::/x\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "33554432\n"},
        {"sys/fs/cgroup/unified/x/memory.max", "67108864\n"}},
       64 * kMiB},
  };
  for (const Row& row : rows) {
    // The checks sit in a shared function and would report the same lines for any row; the trace
    // adds the row's name to a failure. It ends with the loop's turn, and as the checks are not
    // fatal, the later rows still run.
    SCOPED_TRACE(row.name);
    expectLimit(ProcessMemoryLimitUnder(makeTree(row.files)), row.expected);
  }
}

// The v1 files count only when v2 yields nothing that fits: here it has no memory.max, or one of
// 2^60 bytes, which is more than the machine has. Unlimited v1 levels read as 2^63 - 4096 or 2^63
// - 1, and parseLimit drops anything from 2^62 up, the boundary included. Such a level must not
// hide a real limit beside it: in the first row the mount's top is unlimited and x below it still
// gives 64 MiB, while the 1 MiB in the cpu hierarchy is ignored.
TEST_F(MemoryLimitTest, CgroupV1MemoryControllerWhenV2HasNoLimit) {
  struct Row {
    const char* name;
    Files files;
    std::uint64_t expected;  // 0: the physical memory
  } rows[] = {
      {"memory in a combined controller list, beside a v2 mount without memory",
       {{"proc/self/mountinfo",
         std::string(kRootFs) + kV1CpuMount + kV1CpuMemoryMount + kHybridV2Mount},
        {"proc/self/cgroup", "12:pids:/x\n9:name=systemd:/x\n5:cpu,memory:/x\n0::/\n"},
        {"sys/fs/cgroup/unified/cgroup.controllers", ""},
        {"sys/fs/cgroup/cpu/x/memory.limit_in_bytes", "1048576\n"},
        {"sys/fs/cgroup/cpu,memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/cpu,memory/x/memory.limit_in_bytes", "67108864\n"}},
       64 * kMiB},
      {"own cgroup below the root, as on this kind of host",
       {{"proc/self/mountinfo", std::string(kV1CpuMount) + kV1MemoryMount + kHybridV2Mount},
        {"proc/self/cgroup", "4:memory:/process_api/5b3f\n1:cpu:/\n0::/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "50331648\n"},
        {"sys/fs/cgroup/memory/process_api/5b3f/memory.limit_in_bytes", "67108864\n"}},
       48 * kMiB},
      {"every level unlimited (the page counter's maximum)",
       {{"proc/self/mountinfo", kV1MemoryMount},
        {"proc/self/cgroup", "4:memory:/x\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854775807\n"}},
       0},
      {"2^62 itself is no limit",
       {{"proc/self/mountinfo", kV1MemoryMount},
        {"proc/self/cgroup", "4:memory:/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "4611686018427387904\n"}},
       0},
      {"a v2 limit above the physical memory leaves the v1 limit",
       {{"proc/self/mountinfo", std::string(kV1MemoryMount) + kHybridV2Mount},
        {"proc/self/cgroup", "4:memory:/x\n0::/x\n"},
        {"sys/fs/cgroup/unified/x/memory.max", "1152921504606846976\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "67108864\n"}},
       64 * kMiB},
      {"a hierarchy named memory is not the memory controller",
       {{"proc/self/mountinfo",
         "40 31 0:37 / /sys/fs/cgroup/named rw - cgroup cgroup rw,name=memory\n"
         "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"proc/self/cgroup", "4:memory:/x\n1:name=memory:/x\n"},
        {"sys/fs/cgroup/named/x/memory.limit_in_bytes", "67108864\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An expected 0 here means that neither version gave a usable limit, so limitUnder went on to
    // the physical memory.
    expectLimit(ProcessMemoryLimitUnder(makeTree(row.files)), row.expected);
  }
}

// Broken input must neither throw nor yield a partial limit. The row of bad numbers puts one on
// each of five nested levels, so a single one accepted would turn the source into kCgroup: a sign,
// a suffix, a number of 23 digits where 64 bits hold at most 20, a 0, and 200 digits without a
// newline.
TEST_F(MemoryLimitTest, MissingOrGarbageFilesFallBackToPhysicalMemory) {
  // The limit file of cgroup /a under the v2 mount. Rows that spoil mountinfo or the cgroup file
  // still put 64 MiB here, so guessing the path despite the damage would be noticed.
  const std::string v2Limit = "sys/fs/cgroup/a/memory.max";
  // No expected value, unlike the tables above: each row must end at the physical memory.
  struct Row {
    const char* name;
    Files files;
  } rows[] = {
      {"empty tree", {}},
      {"no mountinfo", {{"proc/self/cgroup", "0::/a\n"}, {v2Limit, "67108864\n"}}},
      {"no cgroup file", {{"proc/self/mountinfo", kV2Mount}, {v2Limit, "67108864\n"}}},
      {"no limit files",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a", ""}}},
      {"mountinfo lines cut short",
       {{"proc/self/mountinfo",
         "30 23 0:26 / /sys/fs/cgroup - cgroup2\n30 23 0:26 /\n- cgroup2 cgroup2 rw\n\n"},
        {"proc/self/cgroup", "0::/a\n"},
        {v2Limit, "67108864\n"}}},
      {"cgroup lines without a path or a v2 entry",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0:/a\n1::/a\ngarbage\n"},
        {v2Limit, "67108864\n"}}},
      {"relative cgroup path",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::a\n"},
        {v2Limit, "67108864\n"}}},
      {"limit values that are no numbers",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b/c/d/e\n"},
        {"sys/fs/cgroup/a/memory.max", "-67108864\n"},
        {"sys/fs/cgroup/a/b/memory.max", "64M\n"},
        {"sys/fs/cgroup/a/b/c/memory.max", "99999999999999999999999\n"},
        {"sys/fs/cgroup/a/b/c/d/memory.max", "0\n"},
        {"sys/fs/cgroup/a/b/c/d/e/memory.max", std::string(200, '1')}}},
      {"limit files that are folders",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/memory.max/x", "67108864\n"}}},
      {"a limit above the physical memory",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {v2Limit, "1152921504606846976\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows rely on a tree that holds their own files alone: "no cgroup file" comes right after
    // a row that writes one, and with that file left over it would find the 64 MiB.
    expectLimit(ProcessMemoryLimitUnder(makeTree(row.files)), 0);
  }
}

}  // namespace
}  // namespace lib::os
