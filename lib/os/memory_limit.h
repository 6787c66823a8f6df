// The memory this process may use: the limit of the control group it runs in, or the machine's.
#pragma once

#include <cstdint>
#include <string>

namespace lib::os {

// Where a memory limit came from.
enum class MemorySource : std::uint8_t { kUnknown, kCgroup, kPhysical };

struct MemoryLimit {
  std::uint64_t bytes = 0;  // 0 when unknown
  MemorySource source = MemorySource::kUnknown;
};

// The memory this process may use: the smallest cgroup memory limit on the path from its own
// cgroup up to the top of the mounted hierarchy (cgroup v2 `memory.max`, else v1
// `memory.limit_in_bytes`), else the physical memory of the machine. A cgroup limit above the
// physical memory counts as none. Only Linux has cgroups; elsewhere this is the physical memory.
// Never throws: whatever cannot be read or understood counts as no limit.
MemoryLimit ProcessMemoryLimit();

// The same, with every absolute path (/proc/self/..., the mount points) read under root, a
// folder standing for "/"; on every platform, so that tests can run it on a tree of their own.
MemoryLimit ProcessMemoryLimitUnder(const std::string& root);

// The physical memory of the machine in bytes; 0 when unknown.
std::uint64_t PhysicalMemoryBytes();
// The same as a limit, of an unknown source when unknown.
MemoryLimit PhysicalMemoryLimit();

}  // namespace lib::os
