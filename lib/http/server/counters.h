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

#include "lib/http/server/loop/deadlines.h"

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

// Every count of a worker, once: its field, and the metric it is exported as, with its type and
// help. A list for the macros that take it to unfold, in the order a scrape writes them:
//   ONE(field, type, name, help): one number;
//   EACH(field, Enum, size, label, text, type, name, help): one number per value of Enum,
//     labelled label="text(value)";
//   CODES(field, name, help): one number per status code, labelled code; a scrape writes the
//     codes seen;
//   TIMES(field, sum, name, help): the reply-time histogram: replies in each bucket of
//     kReplyTimeBounds alone (not cumulative), and the sum of their times in nanoseconds.
#define SERVICE_HTTP_COUNTS(ONE, EACH, CODES, TIMES)                                           \
  ONE(accepted, counter, "http_connections_accepted_total", "Connections accepted.")           \
  ONE(open, gauge, "http_connections_open", "Connections open now.")                           \
  ONE(parked, gauge, "http_connections_parked",                                                \
      "Open connections waiting for a next request with neither task nor buffers.")            \
  ONE(holdingTask, gauge, "http_connections_holding_task",                                     \
      "Open connections holding a task: being served, or briefly waiting for a next request.") \
  ONE(buffersLent, gauge, "http_connection_buffers_lent",                                      \
      "Sets of read and reply buffers lent to busy connections.")                              \
  EACH(closes, CloseReason, kCloseReasons, "reason", CloseReasonText, counter,                 \
       "http_connection_closes_total", "Connections closed, by reason.")                       \
  EACH(deadlines, Deadlines::Kind, Deadlines::kKinds, "kind", DeadlineKindText, counter,       \
       "http_deadlines_fired_total", "Waits the server bounds that ran out of time, by kind.") \
  CODES(replies, "http_replies_total", "Replies to requests, by status code.")                 \
  CODES(directReplies, "http_direct_replies_total",                                            \
        "Replies to request heads that could not be read, by status code.")                    \
  ONE(bytesRead, counter, "http_read_bytes_total", "Bytes read from connections.")             \
  ONE(bytesWritten, counter, "http_written_bytes_total", "Bytes written to connections.")      \
  TIMES(replyTime, replyTimeSum, "http_reply_duration_seconds",                                \
        "Time from a complete request head to the reply's last byte written.")                 \
  EACH(acceptErrors, AcceptErrorKind, kAcceptErrorKinds, "kind", AcceptErrorKindText, counter, \
       "http_accept_errors_total",                                                             \
       "Failed accepts, by kind: the pending connection failed, a shortage (retried), or "     \
       "the listener failed (serving ends).")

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

#define SERVICE_COUNT_ONE(field, type, name, help) Count field{0};
#define SERVICE_COUNT_EACH(field, Enum, size, label, text, type, name, help) \
  std::array<Count, size> field{};
#define SERVICE_COUNT_CODES(field, name, help) std::array<Count, kStatuses> field{};
#define SERVICE_COUNT_TIMES(field, sum, name, help) \
  std::array<Count, kReplyTimeBuckets> field{};     \
  Count sum{0};
  SERVICE_HTTP_COUNTS(SERVICE_COUNT_ONE, SERVICE_COUNT_EACH, SERVICE_COUNT_CODES,
                      SERVICE_COUNT_TIMES)
#undef SERVICE_COUNT_ONE
#undef SERVICE_COUNT_EACH
#undef SERVICE_COUNT_CODES
#undef SERVICE_COUNT_TIMES
};

// A sum over workers, or one worker's figures, as plain numbers: the same fields.
struct CounterTotals {
#define SERVICE_TOTAL_ONE(field, type, name, help) std::uint64_t field = 0;
#define SERVICE_TOTAL_EACH(field, Enum, size, label, text, type, name, help) \
  std::array<std::uint64_t, size> field{};
#define SERVICE_TOTAL_CODES(field, name, help) std::array<std::uint64_t, kStatuses> field{};
#define SERVICE_TOTAL_TIMES(field, sum, name, help)     \
  std::array<std::uint64_t, kReplyTimeBuckets> field{}; \
  std::uint64_t sum = 0;
  SERVICE_HTTP_COUNTS(SERVICE_TOTAL_ONE, SERVICE_TOTAL_EACH, SERVICE_TOTAL_CODES,
                      SERVICE_TOTAL_TIMES)
#undef SERVICE_TOTAL_ONE
#undef SERVICE_TOTAL_EACH
#undef SERVICE_TOTAL_CODES
#undef SERVICE_TOTAL_TIMES

  void AddFrom(const Counters& c);
  std::uint64_t closed(CloseReason r) const {
    return closes[static_cast<std::size_t>(r)];
  }
  std::uint64_t fired(Deadlines::Kind k) const {
    return deadlines[static_cast<std::size_t>(k)];
  }
  std::uint64_t repliesWith(int status) const;
  std::uint64_t directRepliesWith(int status) const;
};

}  // namespace lib::http
