/*
 * Combines the scheduler's affinity mask with the cgroup quota into one CPU count.
 */
#include <sched.h>

#include <algorithm>
#include <thread>

#include "lib/os/cgroup.h"
#include "lib/os/cpus.h"

namespace lib::os {
namespace {

std::size_t affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // The affinity call fails if the kernel's mask outgrows cpu_set_t; hardware_concurrency may
  // return 0, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<double> ProcessCpuQuota() {
  return ProcessCpuQuotaUnder("");
}

std::size_t UsableCpuCount() {
  return CpusWithinQuota(affinityCpuCount(), ProcessCpuQuota());
}

}  // namespace lib::os
