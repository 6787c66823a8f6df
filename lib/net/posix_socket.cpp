// POSIX sockets: descriptors, errno and strerror_r.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/net/socket.h"
#include "lib/net/socket_api.h"
#include "lib/net/sys_error.h"

namespace lib::net {

namespace {

// What strerror_r gave: the GNU one returns the text, which may be a static one instead of buf;
// the POSIX one fills buf and returns 0. Overloads take whichever the C library has.
[[maybe_unused]] std::string strerrorText(const char* text, const char*, int) {
  return text;
}
[[maybe_unused]] std::string strerrorText(int result, const char* buf, int err) {
  return result == 0 ? std::string(buf) : "error " + std::to_string(err);
}

}  // namespace

std::string SystemErrorText(int err) {
  char buf[256];
  return strerrorText(strerror_r(err, buf, sizeof buf), buf, err);
}

void CloseSocket(NativeSocket s) {
  ::close(s);
}

void ShutdownBoth(NativeSocket s) {
  // A read blocked or waiting on the descriptor sees end of input at once.
  ::shutdown(s, SHUT_RDWR);
}

bool ShutdownSend(NativeSocket s) {
  return ::shutdown(s, SHUT_WR) == 0;
}

void SetNoDelay(NativeSocket s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Transfer Receive(NativeSocket s, char* data, std::size_t size, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(s, data, size, peek ? MSG_PEEK : 0);
    if (n > 0 || (n == 0 && size == 0)) return {TransferStatus::kDone, static_cast<std::size_t>(n)};
    if (n == 0) return {TransferStatus::kEnded, 0};
    if (errno == EINTR) continue;
    return {WouldBlock(errno) ? TransferStatus::kWouldBlock : TransferStatus::kFailed, 0};
  }
}

Transfer Send(NativeSocket s, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {TransferStatus::kDone, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    return {WouldBlock(errno) ? TransferStatus::kWouldBlock : TransferStatus::kFailed, 0};
  }
}

Accepted AcceptConnection(NativeSocket s) {
  const int fd = ::accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return {kInvalidSocket, errno};
  return {fd, 0};
}

NativeSocket DuplicateSocket(NativeSocket s) {
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
}

bool WouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

AcceptFailure ClassifyAcceptError(int code) {
  switch (code) {
    // The pending connection failed, not the listener: reset, refused by a firewall rule, or
    // one of the network errors that Linux passes on from it (accept(2), "Error handling").
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
#if defined(ENONET)
    case ENONET:
#endif
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kSkip;
    // Shortages that pass: descriptors, buffers, memory; and interruptions.
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return AcceptFailure::kTemporary;
    default:
      return AcceptFailure::kFatal;
  }
}

namespace detail {

Outcome StartSockets() {
  return {};
}

int LastSocketError() {
  return errno;
}

NativeSocket OpenStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool AcceptIPv4Too(NativeSocket s) {
  int off = 0;
  return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

void SetListenerReuse(NativeSocket s) {
  // Here SO_REUSEADDR only skips TIME_WAIT: a second live listener on the port still fails.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool LookupServicePort(const std::string& name, int& port) {
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

std::string ResolverErrorText(int code) {
  return gai_strerror(code);
}

}  // namespace detail
}  // namespace lib::net
