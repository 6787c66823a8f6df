// The control groups this process runs in: the folders whose limits bind it, and the CPU quota
// they set. Only Linux has cgroups; the readers taking a root work on any tree, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::os {

// The folders of the process's own cgroup and of every cgroup above it, up to the top of the
// first mount that shows it: in the cgroup v2 hierarchy, and in the v1 hierarchy that holds a
// given controller. A limit on any of them binds the process. Empty where not found.
struct CgroupFolders {
  std::vector<std::string> v2;
  std::vector<std::string> v1;
};

// Reads root/proc/self/mountinfo and root/proc/self/cgroup; the folders returned lie under root,
// a folder standing for "/" ("" is "/" itself). v1Controller is a kernel controller ("memory",
// "cpu"), never a named hierarchy.
CgroupFolders FindCgroupFolders(std::string root, std::string_view v1Controller);

// The text of a small cgroup file without trailing white space; nothing when it cannot be read
// or is longer than any value file.
std::optional<std::string> ReadCgroupFile(const std::string& path);

// The whole of text as a decimal number, no sign; nothing otherwise.
std::optional<std::uint64_t> ParseCgroupNumber(std::string_view text);

// The CPU time the process may use per period, in CPUs (1.5: one and a half): the smallest
// quota on the path from its own cgroup up to the mount (v2 `cpu.max`, v1 `cpu.cfs_quota_us`
// over `cpu.cfs_period_us`). Nothing when no quota is set or none can be read. Never throws.
std::optional<double> ProcessCpuQuota();  // elsewhere than Linux: nothing
std::optional<double> ProcessCpuQuotaUnder(const std::string& root);

// The CPUs worth of threads to run: the affinity's count, or the quota rounded up when smaller
// (a thread that gets half a CPU still needs one); at least 1.
std::size_t CpusWithinQuota(std::size_t affinity, std::optional<double> quota);

}  // namespace lib::os
