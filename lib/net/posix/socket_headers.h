// The system's socket headers on POSIX, and the error codes lib/net names.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace lib::net {

inline constexpr int kAddressInUse = EADDRINUSE;
inline constexpr int kConnectionRefused = ECONNREFUSED;

}  // namespace lib::net
