// The limits of the HTTP/1.1 server, each named once with its unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lib::http {

// A request head may use 1 MiB plus 4 KiB of read-ahead: the bytes that may be read from the
// network while a head is read, in bytes. Bytes carried over behind an earlier request do not
// count.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeadReadAheadBytes = 4096;
inline constexpr std::size_t kHeadBudgetBytes = kMaxHeaderBytes + kHeadReadAheadBytes;

// Size of a connection's read buffer and of its write buffer, in bytes.
inline constexpr std::size_t kConnBufferBytes = 4096;

// An unread request body of 256 KiB or more closes the connection; a shorter one, framing
// included, is read and dropped so the connection can serve the next request. Bytes.
inline constexpr std::uint64_t kMaxDroppedBodyBytes = (256 << 10) - 1;
// Request body that the general OPTIONS reply reads and drops; a longer one closes, bytes.
inline constexpr std::uint64_t kMaxOptionsBodyBytes = 4 << 10;
// The whole drop of an unread body, however slowly it arrives; then the reply goes out and
// the connection closes.
inline constexpr std::chrono::seconds kBodyDropTimeout{5};

// A connection that closes while its peer may still be sending first ends its sending side,
// then reads and drops for at most this long and this many bytes before it closes, so that
// the close does not reset the connection under a reply the peer has not read yet.
inline constexpr std::chrono::milliseconds kCloseWriteWait{500};
inline constexpr std::size_t kMaxLingerDropBytes = 256 << 10;

// A kept-alive connection waiting this long for its next request is closed without a reply.
inline constexpr std::chrono::minutes kIdleTimeout{10};
// A peer that reads none of a reply for this long is closed.
inline constexpr std::chrono::seconds kStallTimeout{60};

// Requests a connection serves from its buffer in a row before it lets the other connections
// of its worker run.
inline constexpr int kRequestsPerTurn = 32;
// Bytes of one head a connection reads in a row before it lets the other connections of its
// worker run: a head of a mebibyte that has all come costs its worker about half a
// millisecond, and a short request behind it waits for a quarter of that at most.
inline constexpr std::size_t kHeadBytesPerTurn = 256 << 10;

}  // namespace lib::http
