// The few socket calls the HTTP server makes outside Asio, the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lib::net {

// A socket as the operating system names it: a descriptor on POSIX, a SOCKET handle on Windows.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// Closes s; a failure is dropped, as the socket is gone either way.
void CloseSocket(NativeSocket s);

// Shuts down both directions of the connected socket s and ends a read or a wait for input
// pending on it, which then fails or sees end of input; safe from any thread while s is open.
void ShutdownBoth(NativeSocket s);

// The number of CPUs this process may run on; at least 1.
std::size_t UsableCpuCount();

// What the accept loop does after a failed accept.
enum class AcceptFailure {
  kSkip,       // the pending connection failed (a reset, say), not the listener: skip it
  kTemporary,  // a shortage of descriptors, buffers or memory, an interruption, a time-out:
               // retry later
  kFatal,      // anything else, a failure of the listening socket itself: serving ends
};

// Classifies the system error code of a failed accept (errno on POSIX, a Winsock code on
// Windows).
AcceptFailure ClassifyAcceptError(int code);

}  // namespace lib::net
