// For the tests of the cgroup readers: trees of files that stand for "/" (/proc/self/cgroup,
// /proc/self/mountinfo, /sys/fs/cgroup/...), and mountinfo lines as real hosts show them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace lib::os {

// One mountinfo line per kind of mount, as a systemd host or a container shows them.
inline constexpr const char* kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
inline constexpr const char* kRootFs = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
inline constexpr const char* kHybridV2Mount =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
inline constexpr const char* kV1CpuMount =
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n";
inline constexpr const char* kV1CpuMemoryMount =
    "35 31 0:32 / /sys/fs/cgroup/cpu,memory rw,relatime shared:15 master:3 - cgroup cgroup "
    "rw,cpu,memory\n";
inline constexpr const char* kV1MemoryMount =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

// Files as (path relative to "/", content).
using Files = std::vector<std::pair<std::string, std::string>>;

// A folder of its own for each tree, removed at the end of the test.
class FakeCgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    base_ = std::filesystem::path(::testing::TempDir()) /
            ("cgroup_tree_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(stamp));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Writes the files under a new folder and returns that folder.
  std::string makeTree(const Files& files) {
    const std::filesystem::path root = base_ / std::to_string(trees_++);
    std::filesystem::create_directories(root);
    for (const auto& [path, content] : files) {
      const std::filesystem::path file = root / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
    }
    return root.string();
  }

 private:
  std::filesystem::path base_;
  int trees_ = 0;
};

}  // namespace lib::os
