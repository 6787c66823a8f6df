// The operating system's socket interface as the listener uses it: the platform's headers
// and the few calls that differ between POSIX and Winsock. Private to lib/net.
#pragma once

#include <string>

#include "lib/net/platform/socket_headers.h"
#include "lib/net/socket.h"
#include "lib/outcome/outcome.h"

namespace lib::net::detail {

// Makes the socket library ready for this process, once.
Outcome StartSockets();

// The error code of the calling thread's last failed socket call.
int LastSocketError();

// Opens a TCP socket of the address family that child processes do not inherit, ready for
// Asio to take over; kInvalidSocket on failure (see LastSocketError).
NativeSocket OpenStreamSocket(int family);

// Makes the IPv6 socket s accept IPv4 peers as well; false when the system cannot.
bool AcceptIPv4Too(NativeSocket s);

// Sets the address-reuse rule of a listener before its bind: the port is never shared with
// another live listener, and on POSIX the last run's lingering connections do not block it.
void SetListenerReuse(NativeSocket s);

// Looks up a TCP service name ("http") in the system's table of services.
bool LookupServicePort(const std::string& name, int& port);

// The resolver's text for a failure code of getaddrinfo.
std::string ResolverErrorText(int code);

}  // namespace lib::net::detail
