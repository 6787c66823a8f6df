#include <unistd.h>

#include <limits>

#include "lib/os/memory_limit.h"

namespace lib::os {

std::uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(pageSize);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return 0;
  return p * s;
}

// The control groups are read from the root: where there are none, nothing is found, and the
// physical memory is the limit.
MemoryLimit ProcessMemoryLimit() {
  return ProcessMemoryLimitUnder("");
}

}  // namespace lib::os
