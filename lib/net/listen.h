// Opening the listening TCP socket for an address text such as ":8080".
#pragma once

#include <string>
#include <string_view>

#include "lib/net/socket.h"

namespace lib::net {

// Maximum number of pending connections asked of the system for a listener.
inline constexpr int kListenBacklog = 4096;

struct Listener {
  NativeSocket fd = kInvalidSocket;  // the listening socket; kInvalidSocket on failure
  bool v6 = false;                   // the socket's family is IPv6
  std::string error;  // on failure: "listen tcp: ..." or "listen tcp <addr>: bind: ..."
};

// Resolves addr (host:port; an empty host means every local address, one dual-stack socket
// where the system has IPv6; a name means its first IPv4 address, else its first address),
// binds and listens. The caller owns the returned socket.
Listener OpenListener(std::string_view addr);

}  // namespace lib::net
