#include "lib/net/listen.h"

#include <cstdint>
#include <cstring>

#include "lib/net/address.h"
#include "lib/net/socket_api.h"
#include "lib/net/sys_error.h"

namespace lib::net {
namespace {

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;
};

std::string hostText(const Resolved& r, int port) {
  if (r.wildcard) return JoinAddress("", port);
  char ip[INET6_ADDRSTRLEN] = {};
  if (r.addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&r.addr);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&r.addr);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  }
  return JoinAddress(ip, port);
}

void setPort(Resolved& r, int port) {
  if (r.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
}

// Looks up host: a numeric address as it is, a name through the system's resolver, taking
// its first IPv4 address, or its first address when it has none.
Outcome resolveHost(const std::string& host, Resolved& out) {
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
    return {Failure::kListen,
            "lookup " + host + ": " +
                (rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                                                      : detail::ResolverErrorText(rc))};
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
    return {Failure::kListen, "lookup " + host + ": no suitable address found"};
  }
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(list);
  return {};
}

Result<int> lookupService(const std::string& service) {
  if (int port = 0; detail::LookupServicePort(service, port)) return port;
  return Outcome(Failure::kListen, "lookup tcp/" + service + ": unknown port");
}

// Opens a socket of the address's family; for the wildcard, IPv6 accepting IPv4 as well.
NativeSocket openSocket(Resolved& r) {
  if (r.wildcard) {
    const NativeSocket s = detail::OpenStreamSocket(AF_INET6);
    if (s != kInvalidSocket) {
      if (detail::AcceptIPv4Too(s)) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&r.addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6_addr{};  // all zeros: every local address
        r.len = sizeof(sockaddr_in6);
        return s;
      }
      CloseSocket(s);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&r.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    r.len = sizeof(sockaddr_in);
  }
  return detail::OpenStreamSocket(r.addr.ss_family);
}

}  // namespace

bool IsIPv6(NativeSocket s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         addr.ss_family == AF_INET6;
}

std::string AddressOf(NativeSocket s, SocketEnd end) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((end == SocketEnd::kPeer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0)
    return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return JoinAddress(ip, ntohs(a->sin_port));
  }
  if (addr.ss_family != AF_INET6) return "";
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    // A dual-stack socket sees an IPv4 peer as ::ffff:a.b.c.d: show it as IPv4.
    in_addr v4;
    std::memcpy(&v4, &a->sin6_addr.s6_addr[12], sizeof v4);
    inet_ntop(AF_INET, &v4, ip, sizeof ip);
  } else {
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  }
  return JoinAddress(ip, ntohs(a->sin6_port));
}

Result<Listener> OpenListener(std::string_view addr) {
  const std::string prefix = "listen tcp";
  const auto refused = [&prefix](const Outcome& why) {
    return Outcome(why.Kind(), prefix + ": " + why.Text(), why.SystemCode());
  };
  const Result<AddressParts> hp = SplitAddress(addr);
  if (!hp.Ok()) return refused(hp.outcome());
  if (Outcome started = detail::StartSockets(); !started.Ok()) return refused(started);
  const Result<std::optional<int>> number = ParsePort(hp->port);
  if (!number.Ok()) return refused(number.outcome());
  int port = 0;
  if (number->has_value()) {
    port = **number;
  } else {
    const Result<int> named = lookupService(std::string(hp->port));
    if (!named.Ok()) return refused(named.outcome());
    port = *named;
  }

  Resolved r;
  if (hp->host.empty()) {
    r.wildcard = true;
  } else if (Outcome found = resolveHost(std::string(hp->host), r); !found.Ok()) {
    return refused(found);
  }

  const NativeSocket s = openSocket(r);
  if (s == kInvalidSocket) {
    const int err = detail::LastSocketError();
    return Outcome(Failure::kListen,
                   prefix + " " + hostText(r, port) + ": socket: " + SystemErrorText(err), err);
  }
  setPort(r, port);
  detail::SetListenerReuse(s);
  const char* op = nullptr;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&r.addr), r.len) != 0) {
    op = "bind";
  } else if (::listen(s, kListenBacklog) != 0) {
    op = "listen";
  }
  if (op != nullptr) {
    const int err = detail::LastSocketError();
    CloseSocket(s);
    return Outcome(Failure::kListen,
                   prefix + " " + hostText(r, port) + ": " + op + ": " + SystemErrorText(err), err);
  }
  return Listener{.fd = s, .v6 = r.addr.ss_family == AF_INET6};
}

}  // namespace lib::net
