#include <io.h>
#include <windows.h>

#include <algorithm>
#include <limits>

#include "lib/os/console.h"

namespace lib::os {

// To fd's handle in one call, byte for byte: the C runtime's text mode would turn each LF into
// CR LF.
void WriteWhole(int fd, const char* data, std::size_t size) {
  const HANDLE h = fd == kStandardError ? ::GetStdHandle(STD_ERROR_HANDLE)
                                        : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const DWORD n =
      static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  ::WriteFile(h, data, n, &written, nullptr);
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (::localtime_s(&t, &now) != 0 && ::gmtime_s(&t, &now) != 0) t = std::tm{};
  return t;
}

// Skips what ExitProcess would still run: no DLL is told of the exit, so none can wait on a lock
// that a thread ended mid-way held. (Under Wine, ExitProcess while another thread is ending is
// sometimes turned into a SIGKILL, losing the status.)
void EndProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // only if the system refused the first
}

}  // namespace lib::os
