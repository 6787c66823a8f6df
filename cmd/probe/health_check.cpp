#include "cmd/probe/health_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "lib/net/sys_error.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

// The longest status line we wait for: "HTTP/1.1 200 OK\r\n" and a generous reason phrase.
constexpr std::size_t kStatusLineLimit = 256;

HealthResult failure(std::string problem) {
  return {false, std::move(problem)};
}

std::string systemText(std::string_view what, int err) {
  return std::string(what) + ": " + lib::net::SystemErrorText(err);
}

// Waits until fd is ready for `events` or the deadline passes. 0 when ready, else an errno.
int waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Connects without blocking past the deadline. 0 on success, else an errno.
int connectBefore(int fd, const addrinfo& a, Clock::time_point deadline) {
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (const int err = waitReady(fd, POLLOUT, deadline); err != 0) return err;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

HealthResult exchange(int fd, const std::string& host, Clock::time_point deadline) {
  // An IPv6 literal goes in brackets; built piece by piece, as g++ -O3 warns falsely about
  // "[" + a string.
  const bool v6 = host.find(':') != std::string::npos;
  std::string request = "GET /health HTTP/1.1\r\nHost: ";
  if (v6) request += '[';
  request += host;
  if (v6) request += ']';
  request += "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (const int err = waitReady(fd, POLLOUT, deadline); err != 0) {
      return failure(systemText("send", err));
    }
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return failure(systemText("send", errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (reply.find("\r\n") == std::string::npos) {
    if (reply.size() >= kStatusLineLimit) return failure("status line too long");
    if (const int err = waitReady(fd, POLLIN, deadline); err != 0) {
      return failure(systemText("read", err));
    }
    char buf[kStatusLineLimit];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return failure("connection closed before the status line");
    if (n < 0 && errno != EAGAIN && errno != EINTR) return failure(systemText("read", errno));
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view line(reply.data(), reply.find("\r\n"));
  // "HTTP/1.x 200 OK": the version, a space, the three digits of the status and a space
  // before the reason phrase, which may be empty.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return failure("not an HTTP reply: " + std::string(line));
  }
  if (line.substr(9, 3) != "200" || (line.size() > 12 && line[12] != ' ')) {
    return failure(std::string(line));
  }
  return {true, {}};
}

}  // namespace

HealthResult CheckHealth(const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return failure("lookup " + host + ":" + port + ": " + ::gai_strerror(rc));
  }
  // The address the server listens on for a name: its first IPv4 address, else its first.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  const int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(list);
    return failure(systemText("socket", err));
  }
  const int err = connectBefore(fd, *pick, deadline);
  ::freeaddrinfo(list);
  HealthResult result =
      err != 0 ? failure(systemText("connect", err)) : exchange(fd, host, deadline);
  ::close(fd);
  return result;
}

}  // namespace probe
