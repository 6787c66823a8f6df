#include "lib/http/server/conn.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "lib/http/proto/date.h"
#include "lib/http/proto/direct_reply.h"
#include "lib/http/server/failure_trace.h"
#include "lib/logging/logger.h"

namespace lib::http {
namespace {

std::uint64_t stateWord(ConnectionState s) {
  return static_cast<std::uint64_t>(std::time(nullptr)) << 8 | static_cast<std::uint8_t>(s);
}

}  // namespace

Conn::Conn(Worker& worker, net::NativeSocket socket)
    : worker_(worker), socket_(worker.loop(), socket) {
  stateWord_.store(stateWord(ConnectionState::kNew));
  // Paired with the close, which runs once whatever happens, at the latest when this ends.
  worker_.ConnStarted();
}

Conn::~Conn() {
  close(closeReason_);
}

void Conn::Start(const std::shared_ptr<Conn>& c) {
  try {
    if (c->socket_.Register() != 0) {
      c->close(CloseReason::kFailed);
      return;
    }
    c->setDeadline(Deadlines::Kind::kHead, c->worker_.Now() + c->server().options().headTimeout);
    // The task starts once the first bytes are here; until then the connection waits parked,
    // as a peer that connects ahead of its request costs no task.
    c->enter(Phase::kParked);
    c->parkedInput(Io::kDone);
  } catch (const std::bad_alloc&) {
    c->close(CloseReason::kNoMemory);
  }
}

void Conn::spawn() {
  try {
    Task<void> t = serve(shared_from_this());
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
  // The task's frame holds the connection and, through its awaits, the frames of what it
  // awaits: all go, and on the way out the connection closes.
  if (task_) std::exchange(task_, {}).destroy();
  parkedSelf_.reset();
}

void Conn::SetState(ConnectionState s) {
  stateWord_.store(stateWord(s), std::memory_order_release);
}

void Conn::ShutdownSocket() {
  // Safe from any thread; the task's pending read, or the parked wait, ends and it closes.
  socket_.ShutdownBoth();
}

void Conn::enter(Phase phase) {
  if (phase_ == Phase::kParked) Counters::Sub(counters().parked);
  if (phase == Phase::kParked) Counters::Add(counters().parked);
  phase_ = phase;
}

// --- the phases, in order ---------------------------------------------------------------------

// self holds the connection for as long as the task runs.
Task<void> Conn::serve([[maybe_unused]] std::shared_ptr<Conn> self) {
  // Every way out but a park, an exception or a dropped task included, closes the connection,
  // takes it out of the worker's set and gives its buffers back. What can throw here is the
  // memory running out: the handler's failures are caught where it runs.
  struct TaskHeld {
    explicit TaskHeld(Conn& c) : conn(c) { Counters::Add(c.counters().holdingTask); }
    ~TaskHeld() {
      Counters::Sub(conn.counters().holdingTask);
      conn.task_ = {};
      if (std::uncaught_exceptions() > 0) conn.closeReason_ = CloseReason::kNoMemory;
      if (conn.phase_ != Phase::kParked) conn.close(conn.closeReason_);
    }
    Conn& conn;
  } held{*this};

  for (int inTurn = 1;; ++inTurn) {
    // Requests that arrive faster than they are answered never make this task wait: it lets
    // the other connections of its worker run now and then.
    if (inTurn == kRequestsPerTurn) {
      inTurn = 0;
      co_await worker_.AfterOthers();
    }
    const HeadResult head = co_await readHead();
    if (server().shuttingDown()) {
      // A head completed after the stop gets no reply.
      closeReason_ = CloseReason::kStop;
      co_return;
    }
    if (head.status == HeadStatus::kError) {
      co_await answerHeadError(head.error);
      co_return;
    }
    const Reply reply = co_await handle();
    const bool written = co_await writeReply(b_->write);
    if (!written) co_return;
    const bool stopping = server().shuttingDown();
    const Ending ending = EndingAfterReply(
        {reply.closeAfter || stopping, b_->body.done(), peerEnded_, inputPending()});
    if (ending != Ending::kKeep) {
      co_await end(ending, reply.failed ? CloseReason::kHandlerFailed
                           : stopping   ? CloseReason::kStop
                                        : CloseReason::kAfterReply);
      co_return;
    }
    const bool next = co_await idle();
    if (!next) co_return;
  }
}

// Reads one request head: from what is buffered, and from the network until it is complete or
// cannot be read. A failed read or a passed deadline gives kNoRequest: the connection then
// closes without a reply.
Task<HeadResult> Conn::readHead() {
  enter(Phase::kReadHead);
  acquireBuffers();
  ReadBuffer& rb = b_->read;
  // Every byte read from the network for a head counts against its budget: for the first,
  // also those read before its task started. A later head's bytes that came behind the
  // previous request, or while the connection waited for it, were read before it began.
  rb.StartHead(firstRequest_ ? kHeadBudgetBytes - rb.UnreadSize() : kHeadBudgetBytes);
  HeadInput in;
  in.afterPost = afterPost_;
  b_->scan = {};
  // A head that arrived whole, the usual case, is read without a trip through the loop.
  HeadResult head = ReadHead(rb.Unread(), in, b_->req, b_->scan);
  while (head.status == HeadStatus::kNeedMore) {
    if (in.eof) {
      head = {HeadStatus::kError, in.budgetSpent ? HeadError::kTooLarge : HeadError::kMalformed, 0};
      break;
    }
    // Asked for first: growing the buffer may find the memory for heads spent.
    rb.Room();
    if (rb.BudgetSpent()) {
      in.eof = in.budgetSpent = true;
    } else {
      const Io io = co_await read();
      if (io == Io::kEnded) {
        in.eof = true;
      } else if (io != Io::kDone) {
        head = {HeadStatus::kError, HeadError::kNoRequest, 0};
        break;
      }
    }
    head = ReadHead(rb.Unread(), in, b_->req, b_->scan);
  }
  rb.EndHead();
  if (head.status != HeadStatus::kError) rb.Consume(head.used);
  // Active once a head was read, even one already buffered behind the previous request or
  // one that failed and is answered straight away: a stop closes idle connections at once,
  // and this one has a reply to write.
  if (head.error != HeadError::kNoRequest) SetState(ConnectionState::kActive);
  firstRequest_ = false;
  co_return head;
}

// Answers a head that could not be read, straight onto the connection, and ends it.
Task<void> Conn::answerHeadError(HeadError error) {
  const std::string_view reply = DirectReply(error);
  if (reply.empty()) {
    co_await end(EndingAfterHeadError(error, peerEnded_), closeReason_);
    co_return;
  }
  counters().AddDirectReply(DirectReplyStatus(error));
  const bool written = co_await writeReply(reply);
  if (!written) co_return;
  co_await end(EndingAfterHeadError(error, peerEnded_), CloseReason::kHeadError);
}

// Makes the reply: the server's own, or the handler's; then frames it into the write buffer.
// The framing comes once the handler has returned, so that every rule is settled before the
// head; only the unread body's fate may need the network first.
Task<Conn::Reply> Conn::handle() {
  enter(Phase::kHandle);
  Request& req = b_->req;
  ResponseWriter& w = b_->w;
  // The whole-request read timeout is unset: the body has no deadline of its own.
  clearDeadline();
  afterPost_ = req.method == "POST";
  b_->body.Start(req, BodyDropLimit(req));
  b_->expectation = ExpectationOf(req);
  b_->write.clear();
  w.Reset(req);
  BodyFate body = b_->body.done() ? BodyFate::kDone : BodyFate::kUnsettled;

  if (b_->expectation == Expectation::kRefused) {
    w.header().Set("Connection", "close");
    w.WriteStatus(417);
  } else if (IsServerOptions(req)) {
    // The server's own answer to "OPTIONS *": no body, and a bounded look at the request's.
    w.header().Set("Content-Length", "0");
    const BodyDrop::Status dropped = co_await dropBody();
    if (dropped == BodyDrop::Status::kTooLong) w.header().Set("Connection", "close");
    body = FateOf(dropped);
  } else if (!runHandler()) {
    // Only what had gone on before the failure is written: the head, if it was due, and the
    // pieces that overflowed the reply buffer.
    if (w.headDue() && frame(body).settleBody) frame(FateOf(dropBuffered()));
    co_return Reply{.closeAfter = true, .failed = true};
  }
  w.End();
  Framing framing = frame(body);
  if (framing.settleBody) {
    // A head that was due while the handler ran could not wait for the body: only what is
    // buffered of it is dropped. Otherwise a short body is read and dropped, within its
    // limits, so that the connection can serve the next request.
    BodyDrop::Status settled = BodyDrop::Status::kDone;
    if (w.headDue()) {
      settled = dropBuffered();
    } else {
      settled = co_await dropBody();
    }
    framing = frame(FateOf(settled));
  }
  counters().AddReply(w.status());
  co_return Reply{.closeAfter = framing.closeAfter};
}

// Writes bytes: most replies go out in one call, without a deadline or a trip through the loop;
// the rest wait for room, within the stall timeout. False when the connection is to close.
Task<bool> Conn::writeReply(std::string_view bytes) {
  enter(Phase::kWriteReply);
  for (bool waited = false;; waited = true) {
    while (!bytes.empty()) {
      const IoResult r = socket_.Send(bytes);
      if (r.io == Io::kWouldBlock) break;
      if (r.io != Io::kDone) {
        closeReason_ = CloseReason::kFailed;
        co_return false;
      }
      bytes.remove_prefix(r.bytes);
    }
    if (bytes.empty()) co_return true;
    if (!waited)
      setDeadline(Deadlines::Kind::kStall, worker_.Now() + server().options().stallTimeout);
    if (expired_) co_return false;
    const Io io = co_await socket_.Wait(WaitFor::kRoom);
    if (io != Io::kDone) co_return false;
  }
}

// Ends the connection as decided; the task's way out closes it. A lingering end first ends the
// sending side, so the peer reads the reply and then end of input, and reads and drops what the
// peer still sends for a bounded time and amount: closing with bytes unread would reset the
// connection, and the reset may destroy the reply before the peer has read it.
Task<void> Conn::end(Ending ending, CloseReason reason) {
  if (ending == Ending::kLinger && socket_.ShutdownSend()) {
    enter(Phase::kLinger);
    setDeadline(Deadlines::Kind::kLinger, worker_.Now() + kCloseWriteWait);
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
  closeReason_ = reason;
}

// Waits for the next request's first bytes: a short while with this task, then parked, holding
// neither task nor buffers. True when they are here and the head's deadline runs; false when
// the connection parked or is to close.
Task<bool> Conn::idle() {
  enter(Phase::kIdle);
  // A long head grew the buffer: give the memory back once it is no longer needed.
  b_->read.Shrink();
  SetState(ConnectionState::kIdle);
  if (server().shuttingDown()) {
    closeReason_ = CloseReason::kStop;
    co_return false;
  }
  if (!noDelay_) {
    // A kept connection may have a reply written while the last is unacknowledged, which
    // must not be held back; a connection that serves one reply never needs this.
    socket_.SetNoDelay();
    noDelay_ = true;
  }
  const Clock::time_point now = worker_.Now();
  const Clock::time_point idleUntil = now + server().options().idleTimeout;
  if (buffered() >= kNextRequestStartBytes) {
    startHeadDeadline();
    co_return true;
  }
  if (!worker_.TakeHotIdleSlot()) {
    park(idleUntil);
    co_return false;
  }
  struct ReturnSlot {
    Worker& worker;
    ~ReturnSlot() { worker.ReturnHotIdleSlot(); }
  } returnSlot{worker_};
  const Clock::time_point parkAt = now + kParkAfter;
  if (parkAt < idleUntil) {
    setDeadline(Deadlines::Kind::kPark, parkAt);
  } else {
    setDeadline(Deadlines::Kind::kIdle, idleUntil);
  }
  for (;;) {
    // The buffers go back while it waits, unless a next request has begun.
    releaseBuffers();
    const Io waited = co_await socket_.Wait(WaitFor::kInput);
    if (waited == Io::kCancelled && parkAsked_) {
      park(idleUntil);
      co_return false;
    }
    if (waited != Io::kDone || expired_) co_return false;
    acquireBuffers();
    const Io io = receive();
    if (io != Io::kDone && io != Io::kWouldBlock) co_return false;
    if (buffered() >= kNextRequestStartBytes) break;
    // Readiness that was stale, or a request that has only begun: the wait goes on, with the
    // same deadline, and parks when it passes.
    if (parkAsked_) {
      park(idleUntil);
      co_return false;
    }
  }
  startHeadDeadline();
  co_return true;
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
  // The wait holds the connection, as a task would.
  if (!parkedSelf_) parkedSelf_ = shared_from_this();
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
  // Let go of the connection only on the way out of this call.
  const std::shared_ptr<Conn> held = std::move(parkedSelf_);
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
  std::string trace = FailureTrace();
  std::string peer = socket_.PeerText();
  if (peer.empty()) peer = "unknown";
  logging::Log("http: panic serving %v: %v\n%s", peer, what, trace);
}

// Runs the handler; false when it failed, after the failure was logged.
bool Conn::runHandler() {
  try {
    server().options().handler->Serve(b_->w, b_->req);
    return true;
  } catch (const std::exception& e) {
    logFailure(e.what());
  } catch (...) {
    logFailure("unknown exception");
  }
  return false;
}

// Frames the reply into the write buffer with what the connection knows now.
Framing Conn::frame(BodyFate body) {
  return FrameReply({.request = b_->req,
                     .reply = b_->w,
                     .requestCloses = RequestClosesConnection(b_->req, b_->expectation),
                     .stopping = server().shuttingDown(),
                     .body = body,
                     .date = CurrentHttpDate()},
                    b_->write);
}

// Hands the buffered bytes to the body drop, drops what it took, and says where the body is.
BodyDrop::Status Conn::dropBuffered() {
  ReadBuffer& rb = b_->read;
  const std::span<char> unread = rb.Unread();
  rb.Consume(b_->body.Feed({unread.data(), unread.size()}));
  return b_->body.status();
}

// Reads and drops the rest of the request body within its byte limit and the drop timeout in
// all, however slowly it arrives; a body not done in time counts as too long.
Task<BodyDrop::Status> Conn::dropBody() {
  dropBuffered();
  if (b_->body.status() == BodyDrop::Status::kMore)
    setDeadline(Deadlines::Kind::kBodyDrop, worker_.Now() + server().options().bodyDropTimeout);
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
  rb.Filled(r.bytes);
  return r.io;
}

// Reads what has come, waiting for it only when nothing has: what is already there costs one
// read call and no trip through the loop. A passed deadline gives kTimedOut; a wait ended
// otherwise, kCancelled.
Task<Io> Conn::read() {
  for (;;) {
    const Io io = receive();
    if (io != Io::kWouldBlock) co_return io;
    if (expired_) co_return Io::kTimedOut;
    const Io waited = co_await socket_.Wait(WaitFor::kInput);
    if (expired_) co_return Io::kTimedOut;
    if (waited != Io::kDone) co_return waited;
  }
}

// The few bytes of a request that has only begun move out of the buffers, which can then go.
void Conn::keepEarlyBytes() {
  if (!b_) return;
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
  worker_.deadlines().Set(*this, kind, at);
}

void Conn::clearDeadline() {
  expired_ = parkAsked_ = false;
  worker_.deadlines().Clear(*this);
}

void Conn::startHeadDeadline() {
  setDeadline(Deadlines::Kind::kHead, worker_.Now() + server().options().headTimeout);
}

std::size_t Conn::buffered() const {
  return b_ ? b_->read.UnreadSize() : 0;
}

void Conn::acquireBuffers() {
  if (!b_) b_ = worker_.Acquire();
}

void Conn::releaseBuffers() {
  if (b_ && buffered() == 0) worker_.Release(std::move(b_));
}

void Conn::close(CloseReason reason) noexcept {
  if (phase_ == Phase::kClosed) return;
  // Its socket shut by the stop, a connection sees the end of its input or a failure.
  if (server().shuttingDown() &&
      (reason == CloseReason::kPeerEnded || reason == CloseReason::kFailed))
    reason = CloseReason::kStop;
  enter(Phase::kClosed);
  Counters::Add(counters().closes[static_cast<std::size_t>(reason)]);
  worker_.Untrack(this);
  worker_.deadlines().Clear(*this);
  socket_.Close();
  SetState(ConnectionState::kClosed);
  if (b_) worker_.Release(std::move(b_));
  worker_.ConnEnded();
}

}  // namespace lib::http
