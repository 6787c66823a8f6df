// What a read, a write or a wait on a connection's socket came to: one enum for every outcome a
// connection acts on, named once, with one text for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/net/socket.h"

namespace lib::http {

enum class Io : std::uint8_t {
  kDone,        // bytes moved, or what the wait was for may be there
  kWouldBlock,  // nothing to read, or no room to write, just now
  kEnded,       // the peer ended its input
  kFailed,      // the connection failed: reset, or another error of the socket
  kTimedOut,    // a deadline passed
  kCancelled,   // the wait was ended by its owner (a park, a close)
};

std::string_view IoText(Io io);

// One read or write: its outcome, and the bytes it moved.
struct IoResult {
  Io io = Io::kDone;
  std::size_t bytes = 0;
};

// The outcome of a read or write of the system's.
IoResult ToIo(const net::Transfer& t);

}  // namespace lib::http
