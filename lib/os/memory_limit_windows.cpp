#include <windows.h>

#include "lib/os/memory_limit.h"

namespace lib::os {

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

// Windows has no control groups.
MemoryLimit ProcessMemoryLimit() {
  return PhysicalMemoryLimit();
}

}  // namespace lib::os
