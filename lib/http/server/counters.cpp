/*
 * Turns the enums that label the counts into text, and sums workers' live atomic counts into plain
 * totals. A reader starts from a zeroed CounterTotals, calls AddFrom once per worker, then asks
 * for figures by status code. The fields come from the list in the header, so a count added there
 * is summed here with no edit.
 */
#include "lib/http/server/counters.h"

namespace lib::http {

std::string_view CloseReasonText(CloseReason reason) {
  switch (reason) {
    case CloseReason::kPeerEnded:
      return "peer_ended";
    case CloseReason::kFailed:
      return "failed";
    case CloseReason::kDeadline:
      return "deadline";
    case CloseReason::kAfterReply:
      return "after_reply";
    case CloseReason::kHeadError:
      return "head_error";
    case CloseReason::kHandlerFailed:
      return "handler_failed";
    case CloseReason::kStop:
      return "stop";
    case CloseReason::kNoMemory:
      return "no_memory";
    case CloseReason::kWorkerEnded:
      return "worker_ended";
  }
  // Reached only by a value that is none of the enumerators. With no default case, a compiler can
  // warn when a new reason lacks its text.
  return "unknown";
}

std::string_view DeadlineKindText(Deadlines::Kind kind) {
  switch (kind) {
    case Deadlines::Kind::kHead:
      return "head";
    case Deadlines::Kind::kIdle:
      return "idle";
    case Deadlines::Kind::kPark:
      return "park";
    case Deadlines::Kind::kStall:
      return "stall";
    case Deadlines::Kind::kBodyDrop:
      return "body_drop";
    case Deadlines::Kind::kLinger:
      return "linger";
    case Deadlines::Kind::kRelease:
      return "release";
    case Deadlines::Kind::kAcceptPause:
      return "accept_pause";
  }
  return "unknown";
}

std::string_view AcceptErrorKindText(AcceptErrorKind kind) {
  switch (kind) {
    case AcceptErrorKind::kConnection:
      return "connection";
    case AcceptErrorKind::kShortage:
      return "shortage";
    case AcceptErrorKind::kListener:
      return "listener";
  }
  return "unknown";
}

namespace {

// N is deduced from both arrays, so totals and counts of different sizes do not compile.
template <std::size_t N>
void addAll(std::array<std::uint64_t, N>& to, const std::array<Counters::Count, N>& from) {
  for (std::size_t i = 0; i < N; ++i)
    to[i] += Counters::Read(from[i]);
}

}  // namespace

// Adds to what is there and never resets: workers with 3 and 4 accepted give 7, and adding one
// twice counts it twice. Each count is loaded on its own, so figures from a running worker may not
// match one another exactly.
void CounterTotals::AddFrom(const Counters& c) {
#define SERVICE_ADD_ONE(field, type, name, help) field += Counters::Read(c.field);
#define SERVICE_ADD_EACH(field, Enum, size, label, text, type, name, help) addAll(field, c.field);
#define SERVICE_ADD_CODES(field, name, help) addAll(field, c.field);
#define SERVICE_ADD_TIMES(field, sum, name, help) \
  addAll(field, c.field);                         \
  sum += Counters::Read(c.sum);
  SERVICE_HTTP_COUNTS(SERVICE_ADD_ONE, SERVICE_ADD_EACH, SERVICE_ADD_CODES, SERVICE_ADD_TIMES)
#undef SERVICE_ADD_ONE
#undef SERVICE_ADD_EACH
#undef SERVICE_ADD_CODES
#undef SERVICE_ADD_TIMES
}

// 404 reads index 304; 99 or 1000 gets kStatuses, one past the end, and so yields 0.
std::uint64_t CounterTotals::repliesWith(int status) const {
  const std::size_t i = StatusIndex(status);
  return i < kStatuses ? replies[i] : 0;
}

std::uint64_t CounterTotals::directRepliesWith(int status) const {
  const std::size_t i = StatusIndex(status);
  return i < kStatuses ? directReplies[i] : 0;
}

}  // namespace lib::http
