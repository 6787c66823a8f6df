// The socket calls of the HTTP server, the same on every platform: those of its listener and
// of the loop's own backend, and the plain calls the Asio backend makes on a socket's
// descriptor too. Each platform's are in a file of its own (posix_socket.cpp,
// windows_socket.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A socket as the operating system names it (NativeSocket, kInvalidSocket): a descriptor on
// POSIX, a SOCKET handle on Windows; the build puts its platform's folder (posix/, windows/)
// at lib/net/platform.
#include "lib/net/platform/native_socket.h"

namespace lib::net {

// Closes s; a failure is dropped, as the socket is gone either way.
void CloseSocket(NativeSocket s);

// Shuts down both directions of the connected socket s and ends a read or a wait for input
// pending on it, which then fails or sees end of input; safe from any thread while s is open.
void ShutdownBoth(NativeSocket s);
// Ends the sending direction of the connected socket s: the peer reads the end of its input
// after what was sent. False when that failed.
bool ShutdownSend(NativeSocket s);
// Sends small segments at once rather than holding them back for more (TCP_NODELAY).
void SetNoDelay(NativeSocket s);

// What one read or write on a non-blocking socket did: moved bytes, found nothing to read or
// no room to write, saw the end of the peer's input, or failed.
enum class TransferStatus { kDone, kWouldBlock, kEnded, kFailed };
struct Transfer {
  TransferStatus status;
  std::size_t bytes;
};

// Reads at most size bytes of the non-blocking socket s at once; peek leaves them queued.
Transfer Receive(NativeSocket s, char* data, std::size_t size, bool peek = false);
// Writes at most size bytes to the non-blocking socket s at once, without raising SIGPIPE.
Transfer Send(NativeSocket s, const char* data, std::size_t size);

// A pending connection of a listener, or why none was taken (the system's error code; see
// WouldBlock for "none pending").
struct Accepted {
  NativeSocket fd = kInvalidSocket;
  int error = 0;
};

// Accepts one pending connection of the non-blocking listener s: the new socket is
// non-blocking and not inherited by child processes (on Linux with no further system call).
Accepted AcceptConnection(NativeSocket s);

// A second descriptor of the socket s (not inherited by child processes), so that another
// loop can wait on it; kInvalidSocket on failure (errno says why). POSIX only: on Windows it
// always fails.
NativeSocket DuplicateSocket(NativeSocket s);

// True when the error code of a failed accept, read or write means "nothing now, try later".
bool WouldBlock(int code);

// The address of one end of the connected or listening socket s, as "ip:port" ("[ip]:port" for
// IPv6; an IPv4 peer of a dual-stack socket shows as IPv4); "" when the system cannot tell.
enum class SocketEnd { kLocal, kPeer };
std::string AddressOf(NativeSocket s, SocketEnd end);
// True when s is an IPv6 socket.
bool IsIPv6(NativeSocket s);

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
