#include "lib/http/server/conn.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "lib/http/proto/date.h"
#include "lib/http/proto/direct_reply.h"
#include "lib/logging/logger.h"
#include "lib/os/failure_trace.h"

namespace lib::http {

Conn::Conn(ConnHost& host, ConnRecord& record, net::NativeSocket socket)
    : host_(host), record_(record), socket_(host.loop(), socket) {
  record_.SetState(ConnectionState::kNew);
}

Conn::~Conn() {
  // Its host frees it once it has closed; a connection that never started closes here.
  close(closeReason_);
}

void Conn::Start() {
  checkThread();
  try {
    if (!socket_.Register().Ok()) {
      close(CloseReason::kFailed);
      return;
    }
    setDeadline(Deadlines::Kind::kHead, host_.Now() + host_.options().headTimeout);
    // The task starts once the first bytes are here; until then the connection waits parked,
    // as a peer that connects ahead of its request costs no task. A request is rarely there as
    // the connection is accepted: where the loop will tell of it, it is not looked for first.
    enter(Phase::kParked);
    if (socket_.KnownEmpty()) {
      waitParked();
    } else {
      parkedInput(Io::kDone);
    }
  } catch (const std::bad_alloc&) {
    close(CloseReason::kNoMemory);
  }
}

void Conn::spawn() {
  try {
    Task<void> t = serve();
    // Known before it runs: it may end before Start returns, and clears this on its way out.
    task_ = t.handle();
    std::move(t).Start();
  } catch (const std::bad_alloc&) {
    close(CloseReason::kNoMemory);
  }
}

void Conn::Drop() noexcept {
  closeReason_ = CloseReason::kWorkerEnded;
  socket_.DropWait();
  // The task's frame holds, through its awaits, the frames of what it awaits: all go, and on
  // the way out the connection closes. A parked one closes here.
  if (task_) std::exchange(task_, {}).destroy();
  close(CloseReason::kWorkerEnded);
}

// --- the phases, in order ---------------------------------------------------------------------

Conn::TaskHold::TaskHold(Conn& c) : conn(c) {
  Counters::Add(c.counters().holdingTask);
}

// Every way out but a park, an exception or a dropped task included, closes the connection,
// takes it out of its host's set and gives its buffers back. What can throw in a task is the
// memory running out: the handler's failures are caught where it runs.
Conn::TaskHold::~TaskHold() {
  Counters::Sub(conn.counters().holdingTask);
  conn.task_ = {};
  if (std::uncaught_exceptions() > 0) conn.closeReason_ = CloseReason::kNoMemory;
  if (conn.phase_ != Phase::kParked) conn.close(conn.closeReason_);
}

Task<void> Conn::serve() {
  const TaskHold hold(*this);

  for (int inTurn = 1;; ++inTurn) {
    checkThread();
    // Requests that arrive faster than they are answered never make this task wait: it lets
    // the other connections of its worker run now and then.
    if (inTurn == kRequestsPerTurn) {
      inTurn = 0;
      co_await host_.AfterOthers();
    }

    // Read the head: a head that arrived whole, the usual case, without a trip through the loop.
    HeadInput in;
    HeadResult head = startHead(in);
    if (head.status == HeadStatus::kNeedMore) {
      const HeadResult more = co_await readMoreHead(in);
      head = more;
    }
    endHead(head);
    if (host_.stopping()) {
      // A head completed after the stop gets no reply.
      closeReason_ = CloseReason::kStop;
      co_return;
    }
    if (head.status == HeadStatus::kError) {
      co_await answerHeadError(head.error);
      co_return;
    }
    b_->headDone = host_.Now();

    // Handle it: the reply, framed once every rule is settled; an unread body that decides how
    // is read first.
    Reply reply = handle();
    if (reply.readBody) {
      const BodyDrop::Status body = co_await dropBody();
      reply = afterBody(reply, body);
    }

    // Write the reply: most go out in one call.
    std::string_view out = b_->write;
    if (!writeNow(out)) co_return;
    if (!out.empty()) {
      const bool written = co_await writeRest(out);
      if (!written) co_return;
    }
    const Clock::time_point replied = host_.Now();
    counters().AddReplyTime(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(replied - b_->headDone).count()));

    // End, or keep the connection for the next request.
    const bool stopping = host_.stopping();
    const Ending ending = EndingAfterReply(
        {reply.closeAfter || stopping, b_->body.done(), peerEnded_, inputPending()});
    if (ending != Ending::kKeep) {
      if (ending == Ending::kLinger) co_await linger();
      closeReason_ = reply.failed ? CloseReason::kHandlerFailed
                     : stopping   ? CloseReason::kStop
                                  : CloseReason::kAfterReply;
      co_return;
    }

    // Idle: wait for the next request's first bytes, a short while with this task, then
    // parked, holding neither task nor buffers.
    const Clock::time_point idleUntil = replied + host_.options().idleTimeout;
    Idle next = startIdle(idleUntil);
    while (next == Idle::kWait) {
      const Io waited = co_await socket_.Wait(WaitFor::kInput);
      next = idleWaitEnded(waited, idleUntil);
    }
    if (next == Idle::kLeave) co_return;
  }
}

// Starts reading a head from what is buffered. Every byte read from the network for a head
// counts against its budget: for the first, also those read before its task started. A later
// head's bytes that came behind the previous request, or while the connection waited for it,
// were read before it began.
HeadResult Conn::startHead(HeadInput& in) {
  enter(Phase::kReadHead);
  acquireBuffers();
  ReadBuffer& rb = b_->read;
  rb.StartHead(firstRequest_ ? kHeadBudgetBytes - rb.UnreadSize() : kHeadBudgetBytes);
  in.afterPost = afterPost_;
  b_->scan = {};
  return ReadHead(rb.Unread(), in, b_->req, b_->scan);
}

// Reads from the network until the head is complete or cannot be read. A failed read or a
// passed deadline gives kNoRequest: the connection then closes without a reply.
Task<HeadResult> Conn::readMoreHead(HeadInput in) {
  ReadBuffer& rb = b_->read;
  std::size_t readInTurn = 0;
  for (;;) {
    // A long head that keeps coming lets the other connections of the worker run now and then.
    if (readInTurn >= kHeadBytesPerTurn) {
      readInTurn = 0;
      co_await host_.AfterOthers();
    }
    // Asked for first: growing the buffer may find the memory for heads spent.
    rb.Room();
    if (rb.BudgetSpent()) {
      in.eof = in.budgetSpent = true;
    } else {
      const std::size_t before = rb.UnreadSize();
      const Io io = co_await read();
      readInTurn += rb.UnreadSize() - before;
      if (io == Io::kEnded) {
        in.eof = true;
      } else if (io != Io::kDone) {
        co_return HeadResult{HeadStatus::kError, HeadError::kNoRequest, 0};
      }
    }
    const HeadResult head = ReadHead(rb.Unread(), in, b_->req, b_->scan);
    if (head.status != HeadStatus::kNeedMore) co_return head;
    if (in.eof) {
      co_return HeadResult{HeadStatus::kError,
                           in.budgetSpent ? HeadError::kTooLarge : HeadError::kMalformed, 0};
    }
  }
}

void Conn::endHead(const HeadResult& head) {
  ReadBuffer& rb = b_->read;
  rb.EndHead();
  if (head.status != HeadStatus::kError) rb.Consume(head.used);
  // Active once a head was read, even one already buffered behind the previous request or
  // one that failed and is answered straight away: a stop closes idle connections at once,
  // and this one has a reply to write.
  if (head.error != HeadError::kNoRequest) record_.SetState(ConnectionState::kActive);
  firstRequest_ = false;
}

// Answers a head that could not be read, straight onto the connection, and ends it.
Task<void> Conn::answerHeadError(HeadError error) {
  const std::string_view reply = DirectReply(error);
  if (!reply.empty()) {
    counters().AddDirectReply(DirectReplyStatus(error));
    std::string_view out = reply;
    if (!writeNow(out)) co_return;
    if (!out.empty()) {
      const bool written = co_await writeRest(out);
      if (!written) co_return;
    }
    closeReason_ = CloseReason::kHeadError;
  }
  // The rest of a head that cannot be read may still be arriving.
  if (EndingAfterHeadError(error, peerEnded_) == Ending::kLinger) {
    const CloseReason reason = closeReason_;
    co_await linger();
    closeReason_ = reason;
  }
}

// Makes the reply: the server's own, or the handler's; then frames it into the write buffer,
// once the handler has returned, so that every rule is settled before the head. Only the
// unread body's fate may need the network first: then readBody, and afterBody goes on.
Conn::Reply Conn::handle() {
  enter(Phase::kHandle);
  Request& req = b_->req;
  ResponseWriter& w = b_->w;
  // The whole-request read timeout is unset: the body has no deadline of its own.
  clearDeadline();
  const RequestFacts& facts = b_->facts = FactsOf(req);
  afterPost_ = facts.post;
  b_->body.Start(req, BodyDropLimit(req));
  b_->write.clear();
  w.Reset(req);
  const BodyFate body = b_->body.done() ? BodyFate::kDone : BodyFate::kUnsettled;

  if (facts.expectation == Expectation::kRefused) {
    w.header().Set("Connection", "close");
    w.WriteStatus(417);
  } else if (facts.serverOptions) {
    // The server's own answer to "OPTIONS *": no body, and a bounded look at the request's,
    // which comes first.
    w.header().Set("Content-Length", "0");
    if (body != BodyFate::kDone) return {.readBody = true};
  } else if (!runHandler()) {
    // Only what had gone on before the failure is written: the head, if it was due, and the
    // pieces that overflowed the reply buffer; then the connection closes.
    if (!w.headDue()) return {.closeAfter = true, .failed = true};
    return framed(body, /*failed=*/true);
  }
  w.End();
  return framed(body, /*failed=*/false);
}

// Goes on with the reply once the unread body was read and dropped, or found too long.
Conn::Reply Conn::afterBody(const Reply& before, BodyDrop::Status body) {
  ResponseWriter& w = b_->w;
  if (!w.ended() && !before.failed) {
    // The server's own "OPTIONS *" reply, which waited for the body.
    if (body == BodyDrop::Status::kTooLong) w.header().Set("Connection", "close");
    w.End();
  }
  return framed(FateOf(body), before.failed);
}

// Writes what the socket takes at once; false on a failure. bytes keeps what is left.
bool Conn::writeNow(std::string_view& bytes) {
  enter(Phase::kWriteReply);
  while (!bytes.empty()) {
    const IoResult r = socket_.Send(bytes);
    if (r.io == Io::kWouldBlock) return true;
    if (r.io != Io::kDone) {
      closeReason_ = CloseReason::kFailed;
      return false;
    }
    Counters::Add(counters().bytesWritten, r.bytes);
    bytes.remove_prefix(r.bytes);
  }
  return true;
}

// Writes the rest, waiting for room within the stall timeout; false when the connection is to
// close.
Task<bool> Conn::writeRest(std::string_view bytes) {
  setDeadline(Deadlines::Kind::kStall, host_.Now() + host_.options().stallTimeout);
  for (;;) {
    if (expired_) co_return false;
    const Io waited = co_await socket_.Wait(WaitFor::kRoom);
    if (waited != Io::kDone) co_return false;
    if (!writeNow(bytes)) co_return false;
    if (bytes.empty()) co_return true;
  }
}

// Ends the sending side, so the peer reads the reply and then end of input, and reads and
// drops what the peer still sends for a bounded time and amount: closing with bytes unread
// would reset the connection, and the reset may destroy the reply before the peer has read it.
Task<void> Conn::linger() {
  if (!socket_.ShutdownSend()) co_return;
  enter(Phase::kLinger);
  setDeadline(Deadlines::Kind::kLinger, host_.Now() + kCloseWriteWait);
  acquireBuffers();
  ReadBuffer& rb = b_->read;
  rb.Clear();
  for (std::size_t dropped = 0; dropped < kMaxLingerDropBytes;) {
    // End of input, the time is up, or a failure: close now.
    const Io io = co_await read();
    if (io != Io::kDone) break;
    dropped += rb.UnreadSize();
    rb.Clear();
  }
}

// Keeps the connection for its next request: kNextRequest when its first bytes are here (the
// head's deadline then runs); kWait to wait for them with the task for a short while, in one
// of the worker's hot slots; kLeave when it parked at once (every hot slot taken) or is to
// close.
Conn::Idle Conn::startIdle(Clock::time_point idleUntil) {
  // A long head grew the buffer: give the memory back once it is no longer needed.
  b_->read.Shrink();
  host_.ReleaseLongHeadsSoon();
  record_.SetState(ConnectionState::kIdle);
  if (host_.stopping()) {
    closeReason_ = CloseReason::kStop;
    return Idle::kLeave;
  }
  if (!noDelay_) {
    // A kept connection may have a reply written while the last is unacknowledged, which
    // must not be held back; a connection that serves one reply never needs this.
    socket_.SetNoDelay();
    noDelay_ = true;
  }
  if (buffered() >= kNextRequestStartBytes) {
    startHeadDeadline();
    return Idle::kNextRequest;
  }
  if (!host_.TakeHotIdleSlot()) {
    park(idleUntil);
    return Idle::kLeave;
  }
  enter(Phase::kIdle);
  const Clock::time_point parkAt = idleUntil - host_.options().idleTimeout + kParkAfter;
  if (parkAt < idleUntil) {
    setDeadline(Deadlines::Kind::kPark, parkAt);
  } else {
    setDeadline(Deadlines::Kind::kIdle, idleUntil);
  }
  // The buffers go back while it waits; the first bytes of a next request stay here.
  if (buffered() > 0) keepEarlyBytes();
  releaseBuffers();
  return Idle::kWait;
}

// The idle wait has ended: reads what came. A wait on stale readiness, or a request that has
// only begun, waits on, with the same deadline; it parks when the short wait is over.
Conn::Idle Conn::idleWaitEnded(Io waited, Clock::time_point idleUntil) {
  if (waited == Io::kCancelled && parkAsked_) {
    park(idleUntil);
    return Idle::kLeave;
  }
  if (waited != Io::kDone || expired_) return Idle::kLeave;
  acquireBuffers();
  if (earlyBytes_ > 0) restoreEarlyBytes();
  const Io io = receive();
  if (io != Io::kDone && io != Io::kWouldBlock) return Idle::kLeave;
  if (buffered() >= kNextRequestStartBytes) {
    startHeadDeadline();
    return Idle::kNextRequest;
  }
  if (parkAsked_) {
    park(idleUntil);
    return Idle::kLeave;
  }
  keepEarlyBytes();
  releaseBuffers();
  return Idle::kWait;
}

// Parks the connection: the task that called this ends, the buffers go back to the worker (the
// few bytes of a request that has only begun are kept here), and a plain wait for input,
// holding only a reference to the connection, starts a new task when the request comes.
void Conn::park(Clock::time_point idleUntil) {
  setDeadline(Deadlines::Kind::kIdle, idleUntil);
  keepEarlyBytes();
  releaseBuffers();
  enter(Phase::kParked);
  waitParked();
}

void Conn::waitParked() {
  socket_.WaitThen(WaitFor::kInput, &Conn::onParkedInput, this);
}

void Conn::onParkedInput(void* self, Io waited) {
  static_cast<Conn*>(self)->parkedInput(waited);
}

// Reads what has come into buffers taken for it, without a task. A first request starts its
// task on its first byte (its head's deadline runs already); a next one once its first bytes
// are here, when its head's deadline starts. Readiness can be stale (the reads that emptied the
// socket went around the loop): when nothing has come, the buffers go straight back.
void Conn::parkedInput(Io waited) {
  checkThread();
  try {
    if (waited == Io::kDone && !expired_) {
      acquireBuffers();
      restoreEarlyBytes();
      const Io io = receive();
      if (io == Io::kDone || io == Io::kWouldBlock) {
        if (buffered() > 0 && (firstRequest_ || buffered() >= kNextRequestStartBytes)) {
          if (!firstRequest_) startHeadDeadline();
          spawn();
          return;
        }
        keepEarlyBytes();
        releaseBuffers();
        waitParked();
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    closeReason_ = CloseReason::kNoMemory;
  }
  // End of input, a failure, the deadline or a stop: close quietly.
  close(closeReason_);
}

// --- within the phases ------------------------------------------------------------------------

void Conn::logFailure(std::string_view what) {
  std::string trace = os::FailureTrace();
  std::string peer = socket_.PeerText();
  if (peer.empty()) peer = "unknown";
  logging::Log("http: panic serving %v: %v\n%s", peer, what, trace);
}

// Runs the handler; false when it failed, after the failure was logged.
bool Conn::runHandler() {
  try {
    host_.handler().Serve(b_->w, b_->req);
    return true;
  } catch (const std::exception& e) {
    logFailure(e.what());
  } catch (...) {
    logFailure("unknown exception");
  }
  return false;
}

// Frames the reply; an unread body that decides whether the connection is kept is read first,
// whether or not the reply outgrew its buffer while the handler ran, so that the head says the
// same however the body's bytes arrive. A failed handler's reply closes the connection.
Conn::Reply Conn::framed(BodyFate body, bool failed) {
  const Framing framing = frame(body);
  if (framing.settleBody) return {.readBody = true, .failed = failed};
  if (failed) return {.closeAfter = true, .failed = true};
  counters().AddReply(b_->w.status());
  return {.closeAfter = framing.closeAfter};
}

// Frames the reply into the write buffer with what the connection knows now: the request's
// facts, never its views, which the body's bytes may have overwritten.
Framing Conn::frame(BodyFate body) {
  return FrameReply({.request = b_->facts,
                     .reply = b_->w,
                     .stopping = host_.stopping(),
                     .body = body,
                     .date = CurrentHttpDate()},
                    b_->write);
}

// Hands the buffered bytes to the body drop and drops what it took.
void Conn::dropBuffered() {
  ReadBuffer& rb = b_->read;
  const std::span<char> unread = rb.Unread();
  rb.Consume(b_->body.Feed({unread.data(), unread.size()}));
}

// Reads and drops the rest of the request body within its byte limit and the drop timeout in
// all, however slowly it arrives; a body not done in time counts as too long.
Task<BodyDrop::Status> Conn::dropBody() {
  dropBuffered();
  if (b_->body.status() == BodyDrop::Status::kMore)
    setDeadline(Deadlines::Kind::kBodyDrop, host_.Now() + host_.options().bodyDropTimeout);
  while (b_->body.status() == BodyDrop::Status::kMore) {
    const Io io = co_await read();
    if (io == Io::kTimedOut) {
      b_->body.OutOfTime();
    } else if (io != Io::kDone) {
      b_->body.Fail();
    }
    dropBuffered();
  }
  clearDeadline();
  co_return b_->body.status();
}

// --- reading ----------------------------------------------------------------------------------

// One read of what has come into the read buffer: kWouldBlock when nothing has, kEnded at the
// end of the input. The one place a connection reads.
Io Conn::receive() {
  ReadBuffer& rb = b_->read;
  const std::span<char> room = rb.Room();
  const IoResult r = socket_.Receive(room);
  lastReadFilled_ = r.io == Io::kDone && r.bytes == room.size();
  if (r.io == Io::kEnded || r.io == Io::kFailed) {
    peerEnded_ = true;
    closeReason_ = r.io == Io::kEnded ? CloseReason::kPeerEnded : CloseReason::kFailed;
  }
  Counters::Add(counters().bytesRead, r.bytes);
  rb.Filled(r.bytes);
  return r.io;
}

// Reads what has come, waiting for it only when nothing has: what is already there costs one
// read call and no trip through the loop, and a socket known to be empty no read call. A passed
// deadline gives kTimedOut; a wait ended otherwise, kCancelled.
Task<Io> Conn::read() {
  for (;;) {
    if (!socket_.KnownEmpty()) {
      const Io io = receive();
      if (io != Io::kWouldBlock) co_return io;
    }
    if (expired_) co_return Io::kTimedOut;
    const Io waited = co_await socket_.Wait(WaitFor::kInput);
    if (expired_) co_return Io::kTimedOut;
    if (waited != Io::kDone) co_return waited;
  }
}

// The few bytes of a request that has only begun move out of the buffers, which can then go.
void Conn::keepEarlyBytes() {
  if (buffered() == 0) return;
  const std::span<char> unread = b_->read.Unread();
  if (unread.size() > sizeof early_) return;  // a head under way keeps its buffers
  std::memcpy(early_, unread.data(), unread.size());
  earlyBytes_ = static_cast<std::uint8_t>(unread.size());
  b_->read.Clear();
}

void Conn::restoreEarlyBytes() {
  if (earlyBytes_ == 0) return;
  const std::span<char> room = b_->read.Room();
  std::memcpy(room.data(), early_, earlyBytes_);
  b_->read.Filled(earlyBytes_);
  earlyBytes_ = 0;
}

// --- deadlines, buffers and the end -----------------------------------------------------------

void Conn::OnDeadline(Deadlines::Kind kind) {
  checkThread();
  Counters::Add(counters().deadlines[static_cast<std::size_t>(kind)]);
  // The task may be between two waits: the flags stop the next one from starting.
  if (kind == Deadlines::Kind::kPark) {
    parkAsked_ = true;
  } else {
    expired_ = true;
    closeReason_ = CloseReason::kDeadline;
  }
  socket_.Cancel();
}

// A new deadline replaces the last, and what its passing had asked for.
void Conn::setDeadline(Deadlines::Kind kind, Clock::time_point at) {
  expired_ = parkAsked_ = false;
  if (phase_ == Phase::kClosed) return;
  host_.deadlines().Set(*this, kind, at);
}

void Conn::clearDeadline() {
  expired_ = parkAsked_ = false;
  host_.deadlines().Clear(*this);
}

void Conn::startHeadDeadline() {
  setDeadline(Deadlines::Kind::kHead, host_.Now() + host_.options().headTimeout);
}

void Conn::acquireBuffers() {
  if (!b_) b_ = host_.buffers().Acquire();
}

void Conn::releaseBuffers() {
  if (b_ && buffered() == 0) host_.ReturnBuffers(std::move(b_));
}

// The one close of a connection, on every way out: it leaves its host's set first, so that the
// stop never shuts a socket that has closed; its host frees it once the call that closed it is
// over.
void Conn::close(CloseReason reason) noexcept {
  if (phase_ == Phase::kClosed) return;
  checkThread();
  // Its socket shut by the stop, a connection sees the end of its input or a failure.
  if (host_.stopping() && (reason == CloseReason::kPeerEnded || reason == CloseReason::kFailed))
    reason = CloseReason::kStop;
  enter(Phase::kClosed);
  Counters::Add(counters().closes[static_cast<std::size_t>(reason)]);
  record_.SetState(ConnectionState::kClosed);
  host_.Ended(record_);
  host_.deadlines().Clear(*this);
  socket_.Close();
  if (b_) host_.ReturnBuffers(std::move(b_));
}

}  // namespace lib::http
