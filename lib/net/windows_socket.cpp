// Winsock: SOCKET handles, WSAGetLastError and the system's message table.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>

#include "lib/net/socket.h"
#include "lib/net/socket_api.h"
#include "lib/net/sys_error.h"

namespace lib::net {

std::string SystemErrorText(int err) {
  char buf[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  if (n == 0) return "error " + std::to_string(err);
  std::string text(buf, n);
  // The messages end in CR LF, and a few break lines inside; a log line must stay one line.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

void CloseSocket(NativeSocket s) {
  ::closesocket(s);
}

void ShutdownBoth(NativeSocket s) {
  ::shutdown(s, SD_BOTH);
  // Unlike POSIX, shutdown leaves a receive that is already pending waiting; cancelling the
  // socket's outstanding I/O ends it with "operation aborted", and its owner closes.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

bool ShutdownSend(NativeSocket s) {
  return ::shutdown(s, SD_SEND) == 0;
}

void SetNoDelay(NativeSocket s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Transfer Receive(NativeSocket s, char* data, std::size_t size, bool peek) {
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = ::recv(s, data, want, peek ? MSG_PEEK : 0);
  if (n > 0 || (n == 0 && want == 0)) return {TransferStatus::kDone, static_cast<std::size_t>(n)};
  if (n == 0) return {TransferStatus::kEnded, 0};
  return {
      WSAGetLastError() == WSAEWOULDBLOCK ? TransferStatus::kWouldBlock : TransferStatus::kFailed,
      0};
}

Transfer Send(NativeSocket s, const char* data, std::size_t size) {
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = ::send(s, data, want, 0);
  if (n >= 0) return {TransferStatus::kDone, static_cast<std::size_t>(n)};
  return {
      WSAGetLastError() == WSAEWOULDBLOCK ? TransferStatus::kWouldBlock : TransferStatus::kFailed,
      0};
}

Accepted AcceptConnection(NativeSocket s) {
  const SOCKET c = ::accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) return {kInvalidSocket, WSAGetLastError()};
  // Non-blocking, whatever it took from the listener, and not inherited.
  u_long on = 1;
  ::ioctlsocket(c, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return {static_cast<NativeSocket>(c), 0};
}

NativeSocket DuplicateSocket(NativeSocket) {
  WSASetLastError(WSAEOPNOTSUPP);
  return kInvalidSocket;
}

bool WouldBlock(int code) {
  return code == WSAEWOULDBLOCK;
}

AcceptFailure ClassifyAcceptError(int code) {
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return AcceptFailure::kSkip;
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
      return AcceptFailure::kTemporary;
    default:
      return AcceptFailure::kFatal;
  }
}

namespace detail {

Outcome StartSockets() {
  // Winsock counts its start-ups; this one is never undone, as the process ends without it.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started == 0) return {};
  return Outcome::System(started, "WSAStartup: " + SystemErrorText(started));
}

int LastSocketError() {
  return WSAGetLastError();
}

NativeSocket OpenStreamSocket(int family) {
  // Overlapped, so that Asio can run it through its completion port; non-blocking, as the
  // accept loop takes connections while they are there and then waits.
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return static_cast<NativeSocket>(s);
}

bool AcceptIPv4Too(NativeSocket s) {
  DWORD off = 0;
  return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0;
}

void SetListenerReuse(NativeSocket s) {
  // SO_REUSEADDR here would let another socket bind the same port and take its connections,
  // hiding "address in use": claim the port for this socket alone.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

bool LookupServicePort(const std::string& name, int& port) {
  // Winsock keeps the entry per thread, so the call is safe from any thread.
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return false;
  port = ntohs(static_cast<u_short>(found->s_port));
  return true;
}

std::string ResolverErrorText(int code) {
  // getaddrinfo fails with Winsock codes, which the system's message table knows.
  return SystemErrorText(code);
}

}  // namespace detail
}  // namespace lib::net
