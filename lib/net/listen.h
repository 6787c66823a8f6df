// Opening the listening TCP socket for an address text such as ":8080".
#pragma once

#include <string>
#include <string_view>

#include "lib/net/socket.h"
#include "lib/outcome/outcome.h"

namespace lib::net {

// Maximum number of pending connections asked of the system for a listener.
inline constexpr int kListenBacklog = 4096;

struct Listener {
  NativeSocket fd = kInvalidSocket;  // the listening socket
  bool v6 = false;                   // the socket's family is IPv6
};

// Resolves addr (host:port; an empty host means every local address, one dual-stack socket
// where the system has IPv6; a name means its first IPv4 address, else its first address),
// binds and listens. The caller owns the returned socket. Refuses an address that cannot be
// used as written (kBadAddress, "listen tcp: address ...") or that the system will not
// resolve or listen on (kListen, "listen tcp: lookup ..." or "listen tcp <addr>: bind: ...").
Result<Listener> OpenListener(std::string_view addr);

}  // namespace lib::net
