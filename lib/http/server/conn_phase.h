// The phases of a connection, and which may follow which: one table, checked at every change in
// builds with checks.
#pragma once

#include <cstdint>

#include "lib/check/check.h"

namespace lib::http {

enum class ConnPhase : std::uint8_t {
  kParked,      // no task, no buffers: a plain wait for the first bytes of a request
  kReadHead,    // a task reads and parses a request head
  kHandle,      // the handler, or the server's own reply, makes the reply; it is framed
  kWriteReply,  // the reply goes out (or a direct reply to a head that could not be read)
  kLinger,      // the sending side has ended; what the peer still sends is dropped
  kIdle,        // kept: the task waits a short while for the next request, in one of the
                // host's hot slots, held for as long as the phase lasts
  kClosed,
};

namespace conn_phase_detail {

constexpr unsigned bit(ConnPhase p) {
  return 1u << static_cast<unsigned>(p);
}

// For each phase, the phases that may follow it.
constexpr unsigned kFollowers[] = {
    // kParked: the first bytes of a request came, or it closes.
    bit(ConnPhase::kReadHead) | bit(ConnPhase::kClosed),
    // kReadHead: a new connection parks until its first bytes; a head read is handled, one
    // that could not be read is answered straight away.
    bit(ConnPhase::kParked) | bit(ConnPhase::kHandle) | bit(ConnPhase::kWriteReply) |
        bit(ConnPhase::kClosed),
    // kHandle: the reply is written.
    bit(ConnPhase::kWriteReply) | bit(ConnPhase::kClosed),
    // kWriteReply: the connection lingers, is kept (waiting with its task, or parked, or with
    // the next head already here), or closes.
    bit(ConnPhase::kLinger) | bit(ConnPhase::kIdle) | bit(ConnPhase::kParked) |
        bit(ConnPhase::kReadHead) | bit(ConnPhase::kClosed),
    // kLinger: it closes.
    bit(ConnPhase::kClosed),
    // kIdle: the next request came, the short wait is over, or it closes.
    bit(ConnPhase::kReadHead) | bit(ConnPhase::kParked) | bit(ConnPhase::kClosed),
    // kClosed: nothing.
    0,
};

}  // namespace conn_phase_detail

// Whether a connection in phase from may go to phase to.
constexpr bool PhaseMayFollow(ConnPhase from, ConnPhase to) {
  return (conn_phase_detail::kFollowers[static_cast<unsigned>(from)] &
          conn_phase_detail::bit(to)) != 0;
}

inline void CheckPhaseFollows([[maybe_unused]] ConnPhase from, [[maybe_unused]] ConnPhase to) {
  SERVICE_CHECK(PhaseMayFollow(from, to), "a connection's phase follows one it may follow");
}

}  // namespace lib::http
