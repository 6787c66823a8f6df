// The system's socket headers on Windows (Winsock), and the error codes lib/net names.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace lib::net {

inline constexpr int kAddressInUse = WSAEADDRINUSE;
inline constexpr int kConnectionRefused = WSAECONNREFUSED;

}  // namespace lib::net
