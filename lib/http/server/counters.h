// What a worker counts of its connections: the figures tests read to see what the server did,
// and that an operator's scrape exports, under the names given here. Each worker writes its
// own set, on its own thread, on cache lines no other worker writes: a count is a plain load
// and store, with no lock and no locked instruction on the request path. Any thread may read
// them; a figure read while the worker runs may be a moment old.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/server/deadlines.h"

namespace lib::http {

// Why a connection closed.
enum class CloseReason : std::uint8_t {
  kPeerEnded,      // the peer ended its input
  kFailed,         // a read or a write failed (a reset, say)
  kDeadline,       // a wait the server bounds ran out of time
  kAfterReply,     // a rule closed it after a reply
  kHeadError,      // its head could not be read, and was answered directly
  kHandlerFailed,  // the handler failed
  kStop,           // the server stopped
  kNoMemory,       // memory ran out for it
  kWorkerEnded,    // its worker ended with it still open
};
inline constexpr std::size_t kCloseReasons = 9;
std::string_view CloseReasonText(CloseReason reason);
std::string_view DeadlineKindText(Deadlines::Kind kind);

// Status codes are counted from 100 to 999.
inline constexpr int kFirstStatus = 100;
inline constexpr std::size_t kStatuses = 900;
// The index of status among the counted ones, or kStatuses for one out of range.
inline std::size_t StatusIndex(int status) {
  return status >= kFirstStatus && status < kFirstStatus + static_cast<int>(kStatuses)
             ? static_cast<std::size_t>(status - kFirstStatus)
             : kStatuses;
}

// The time from a complete request head to its reply's last byte written is counted in buckets
// whose upper bounds (inclusive) are these, in nanoseconds; a last bucket takes the longer ones.
inline constexpr std::array<std::uint64_t, 16> kReplyTimeBounds{
    100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
inline constexpr std::size_t kReplyTimeBuckets = kReplyTimeBounds.size() + 1;

// Why an accept failed: the pending connection, a shortage that passes, the listener itself.
enum class AcceptErrorKind : std::uint8_t { kConnection, kShortage, kListener };
inline constexpr std::size_t kAcceptErrorKinds = 3;
std::string_view AcceptErrorKindText(AcceptErrorKind kind);

struct alignas(64) Counters {
  // Only the worker's thread writes.
  using Count = std::atomic<std::uint64_t>;
  static void Add(Count& c, std::uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void Sub(Count& c) {
    c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  static std::uint64_t Read(const Count& c) { return c.load(std::memory_order_relaxed); }
  void AddReply(int status) {
    if (const std::size_t i = StatusIndex(status); i < kStatuses) Add(replies[i]);
  }
  void AddDirectReply(int status) {
    if (const std::size_t i = StatusIndex(status); i < kStatuses) Add(directReplies[i]);
  }
  void AddReplyTime(std::uint64_t nanoseconds) {
    std::size_t i = 0;
    while (i < kReplyTimeBounds.size() && nanoseconds > kReplyTimeBounds[i])
      ++i;
    Add(replyTime[i]);
    Add(replyTimeSum, nanoseconds);
  }
  void AddAcceptError(AcceptErrorKind kind) { Add(acceptErrors[static_cast<std::size_t>(kind)]); }

  Count accepted{0};     // http_connections_accepted_total
  Count open{0};         // http_connections_open
  Count parked{0};       // http_connections_parked: open, holding no task and no buffers
  Count holdingTask{0};  // http_connections_holding_task
  Count buffersLent{0};  // http_connection_buffers_lent: read and reply buffers held
  std::array<Count, kCloseReasons> closes{};         // http_connection_closes_total{reason}
  std::array<Count, Deadlines::kKinds> deadlines{};  // http_deadlines_fired_total{kind}
  std::array<Count, kStatuses> replies{};            // http_replies_total{code}
  std::array<Count, kStatuses> directReplies{};      // http_direct_replies_total{code}
  Count bytesRead{0};                                // http_read_bytes_total
  Count bytesWritten{0};                             // http_written_bytes_total
  // http_reply_duration_seconds: replies in each bucket alone (not cumulative), and the sum of
  // their times in nanoseconds.
  std::array<Count, kReplyTimeBuckets> replyTime{};
  Count replyTimeSum{0};
  std::array<Count, kAcceptErrorKinds> acceptErrors{};  // http_accept_errors_total{kind}
};

// A sum over workers, or one worker's figures, as plain numbers.
struct CounterTotals {
  std::uint64_t accepted = 0;
  std::uint64_t open = 0;
  std::uint64_t parked = 0;
  std::uint64_t holdingTask = 0;
  std::uint64_t buffersLent = 0;
  std::array<std::uint64_t, kCloseReasons> closes{};
  std::array<std::uint64_t, Deadlines::kKinds> deadlines{};
  std::array<std::uint64_t, kStatuses> replies{};
  std::array<std::uint64_t, kStatuses> directReplies{};
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  std::array<std::uint64_t, kReplyTimeBuckets> replyTime{};
  std::uint64_t replyTimeSum = 0;  // nanoseconds
  std::array<std::uint64_t, kAcceptErrorKinds> acceptErrors{};

  void AddFrom(const Counters& c);
  std::uint64_t closed(CloseReason r) const { return closes[static_cast<std::size_t>(r)]; }
  std::uint64_t fired(Deadlines::Kind k) const { return deadlines[static_cast<std::size_t>(k)]; }
  std::uint64_t repliesWith(int status) const;
  std::uint64_t directRepliesWith(int status) const;
};

}  // namespace lib::http
