#include "lib/net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/net/address.h"
#include "lib/net/sys_error.h"

namespace lib::net {
namespace {

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;
};

std::string hostText(const Resolved& r, int port) {
  if (r.wildcard) return ":" + std::to_string(port);
  char ip[INET6_ADDRSTRLEN] = {};
  if (r.addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&r.addr);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&r.addr);
  inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(port);
}

void setPort(Resolved& r, int port) {
  if (r.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// Looks up host: a numeric address as it is, a name through the system's resolver, taking
// its first IPv4 address, or its first address when it has none.
bool resolveHost(const std::string& host, Resolved& out, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0) {
    error = "lookup " + host + ": " +
            (rc == EAI_NONAME || rc == EAI_NODATA ? std::string("no such host") : gai_strerror(rc));
    return false;
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  if (pick == nullptr) {
    freeaddrinfo(list);
    error = "lookup " + host + ": no suitable address found";
    return false;
  }
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

bool lookupService(const std::string& service, int& port, std::string& error) {
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
      found != nullptr) {
    port = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
  }
  error = "lookup tcp/" + service + ": unknown port";
  return false;
}

// Opens a socket of the address's family; for the wildcard, IPv6 accepting IPv4 as well.
int openSocket(Resolved& r) {
  if (r.wildcard) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      int off = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&r.addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        r.len = sizeof(sockaddr_in6);
        return fd;
      }
      ::close(fd);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&r.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    r.len = sizeof(sockaddr_in);
  }
  return ::socket(r.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

Listener ListenTCP(std::string_view addr) {
  Listener l;
  const std::string prefix = "listen tcp";
  HostPort hp;
  std::string error;
  if (!SplitHostPort(addr, hp, error)) {
    l.error = prefix + ": " + error;
    return l;
  }
  int port = 0;
  if (!ParsePort(hp.port, port, error)) {
    if (!lookupService(std::string(hp.port), port, error)) {
      l.error = prefix + ": " + error;
      return l;
    }
  } else if (port < 0) {
    l.error = prefix + ": " + error;
    return l;
  }

  Resolved r;
  if (hp.host.empty()) {
    r.wildcard = true;
  } else if (!resolveHost(std::string(hp.host), r, error)) {
    l.error = prefix + ": " + error;
    return l;
  }

  const int fd = openSocket(r);
  if (fd < 0) {
    l.error = prefix + " " + hostText(r, port) + ": socket: " + SystemErrorText(errno);
    return l;
  }
  setPort(r, port);
  // Like every server, restart at once on a port whose old connections linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* op = nullptr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&r.addr), r.len) != 0) {
    op = "bind";
  } else if (::listen(fd, kListenBacklog) != 0) {
    op = "listen";
  }
  if (op != nullptr) {
    const int err = errno;
    ::close(fd);
    l.error = prefix + " " + hostText(r, port) + ": " + op + ": " + SystemErrorText(err);
    return l;
  }
  l.fd = fd;
  l.v6 = r.addr.ss_family == AF_INET6;
  return l;
}

}  // namespace lib::net
