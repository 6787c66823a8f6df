// Windows: the process's times, its working set, and its open handles (Windows has no
// descriptor limit to give).
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include "lib/os/process_figures.h"

namespace lib::os {
namespace {

// 100-nanosecond units.
std::uint64_t ticksOf(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// From 1601-01-01 to 1970-01-01, in 100-nanosecond units.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const HANDLE self = ::GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpuTime =
        std::chrono::nanoseconds(static_cast<std::int64_t>(ticksOf(kernel) + ticksOf(user)) * 100);
    if (ticksOf(created) >= kUnixEpochTicks) {
      f.startTime = std::chrono::nanoseconds(
          static_cast<std::int64_t>(ticksOf(created) - kUnixEpochTicks) * 100);
    }
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    f.residentBytes = static_cast<std::uint64_t>(memory.WorkingSetSize);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) f.openDescriptors = handles;
  return f;
}

}  // namespace lib::os
