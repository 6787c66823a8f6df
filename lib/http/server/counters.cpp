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

void CounterTotals::AddFrom(const Counters& c) {
  accepted += Counters::Read(c.accepted);
  open += Counters::Read(c.open);
  parked += Counters::Read(c.parked);
  holdingTask += Counters::Read(c.holdingTask);
  buffersLent += Counters::Read(c.buffersLent);
  for (std::size_t i = 0; i < kCloseReasons; ++i)
    closes[i] += Counters::Read(c.closes[i]);
  for (std::size_t i = 0; i < Deadlines::kKinds; ++i)
    deadlines[i] += Counters::Read(c.deadlines[i]);
  for (std::size_t i = 0; i < kStatuses; ++i) {
    replies[i] += Counters::Read(c.replies[i]);
    directReplies[i] += Counters::Read(c.directReplies[i]);
  }
  bytesRead += Counters::Read(c.bytesRead);
  bytesWritten += Counters::Read(c.bytesWritten);
  for (std::size_t i = 0; i < kReplyTimeBuckets; ++i)
    replyTime[i] += Counters::Read(c.replyTime[i]);
  replyTimeSum += Counters::Read(c.replyTimeSum);
  for (std::size_t i = 0; i < kAcceptErrorKinds; ++i)
    acceptErrors[i] += Counters::Read(c.acceptErrors[i]);
}

std::uint64_t CounterTotals::repliesWith(int status) const {
  const std::size_t i = StatusIndex(status);
  return i < kStatuses ? replies[i] : 0;
}

std::uint64_t CounterTotals::directRepliesWith(int status) const {
  const std::size_t i = StatusIndex(status);
  return i < kStatuses ? directReplies[i] : 0;
}

}  // namespace lib::http
