/*
 * Counts the set bits of the process's affinity mask and reports no quota.
 */
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "lib/os/cgroup.h"
#include "lib/os/cpus.h"

namespace lib::os {

// Windows has no control groups.
std::optional<double> ProcessCpuQuota() {
  return std::nullopt;
}

std::size_t UsableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask can be zero when the process has threads in several processor groups.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lib::os
