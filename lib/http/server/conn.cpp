#include "lib/http/server/conn.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "lib/http/proto/direct_reply.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/server/failure_trace.h"
#include "lib/logging/logger.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

namespace lib::http {
namespace {

// A kept connection waits for this many bytes of the next request before its head deadline.
constexpr std::size_t kNextRequestPeekBytes = 4;
// A kept connection idle this long gives its buffers back while it waits.
constexpr std::chrono::seconds kParkIdleAfter{2};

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
  close();
}

void Conn::Start(const std::shared_ptr<Conn>& c) {
  try {
    if (c->socket_.Register() != 0) {
      c->close();
      return;
    }
    c->setDeadline(Deadlines::Kind::kHead, c->worker_.Now() + c->server().options().headTimeout);
    // The task starts once the first bytes are here; until then the connection waits parked,
    // as a peer that connects ahead of its request costs no task.
    switch (c->readArrived()) {
      case Arrival::kBytes:
        c->spawn(false);
        return;
      case Arrival::kNothing:
        c->parked_ = true;
        c->waitParked();
        return;
      case Arrival::kEnded:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  c->close();
}

void Conn::spawn(bool resumed) {
  try {
    Task<void> t = serve(shared_from_this(), resumed);
    // Known before it runs: it may end before Start returns, and clears this on its way out.
    task_ = t.handle();
    std::move(t).Start();
  } catch (const std::bad_alloc&) {
    close();
  }
}

void Conn::Drop() noexcept {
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

// --- deadlines: the worker's lists ------------------------------------------------------------

void Conn::setDeadline(Deadlines::Kind kind, Clock::time_point at) {
  expired_ = false;
  if (closed_) return;
  worker_.deadlines().Set(*this, kind, at);
}

void Conn::clearDeadline() {
  expired_ = false;
  worker_.deadlines().Clear(*this);
}

void Conn::OnDeadline(Deadlines::Kind kind) {
  // The task may be between two waits: the flags stop the next one from starting.
  if (kind == Deadlines::Kind::kPark) {
    parkAsked_ = true;
  } else {
    expired_ = true;
  }
  socket_.Cancel();
}

// --- buffers ---------------------------------------------------------------------------------

void Conn::acquireBuffers() {
  if (!b_) b_ = worker_.Acquire();
}

void Conn::releaseBuffers() {
  if (b_ && buffered() == 0) worker_.Release(std::move(b_));
}

void Conn::close() noexcept {
  if (closed_) return;
  closed_ = true;
  worker_.Untrack(this);
  worker_.deadlines().Clear(*this);
  socket_.Close();
  SetState(ConnectionState::kClosed);
  if (b_) worker_.Release(std::move(b_));
  worker_.ConnEnded();
}

// --- reading ---------------------------------------------------------------------------------

// Reads one request head from the bytes already buffered.
HeadResult Conn::parseHead(const HeadInput& in) {
  return ReadHead(b_->read.Unread(), in, b_->req, b_->scan);
}

// Reads from the network until the head is complete or cannot be read. A failed read or a
// passed deadline gives kNoRequest: the connection then closes without a reply.
Task<HeadResult> Conn::readMoreHead(HeadInput in) {
  ReadBuffer& rb = b_->read;
  for (;;) {
    // Asked for first: growing the buffer may find the memory for heads spent.
    const std::span<char> room = rb.Room();
    if (rb.BudgetSpent()) in.eof = in.budgetSpent = true;
    if (!in.eof) {
      const IoResult r = co_await readSome(room);
      if (r.io == Io::kEnded) {
        in.eof = true;
      } else if (r.io != Io::kDone) {
        co_return HeadResult{HeadStatus::kError, HeadError::kNoRequest, 0};
      }
      rb.Filled(r.bytes);
    }
    const HeadResult r = parseHead(in);
    if (r.status != HeadStatus::kNeedMore) co_return r;
    if (in.eof) {
      co_return HeadResult{HeadStatus::kError,
                           in.budgetSpent ? HeadError::kTooLarge : HeadError::kMalformed, 0};
    }
  }
}

// Answers a head that could not be read, straight onto the connection.
Task<void> Conn::answerHeadError(HeadError error) {
  const std::string_view reply = DirectReply(error);
  if (!reply.empty()) {
    const bool written = co_await writeAll(reply);
    if (!written) co_return;
  }
  co_await end(EndingAfterHeadError(error, peerEnded_));
}

// Writes what the socket takes at once; false on a failure. bytes keeps what is left.
bool Conn::writeNow(std::string_view& bytes) {
  while (!bytes.empty()) {
    const IoResult r = socket_.Send(bytes);
    if (r.io == Io::kWouldBlock) return true;
    if (r.io != Io::kDone) return false;
    bytes.remove_prefix(r.bytes);
  }
  return true;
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
    setDeadline(Deadlines::Kind::kBodyDrop, worker_.Now() + server().options().bodyDropTimeout);
  while (b_->body.status() == BodyDrop::Status::kMore) {
    ReadBuffer& rb = b_->read;
    const IoResult r = co_await readSome(rb.Room());
    if (r.io == Io::kTimedOut) {
      b_->body.OutOfTime();
    } else if (r.io != Io::kDone || r.bytes == 0) {
      b_->body.Fail();
    }
    rb.Filled(r.bytes);
    dropBuffered();
  }
  clearDeadline();
  co_return b_->body.status();
}

// Reads what has arrived, waiting for readability only when nothing has: a request that is
// already there costs one read call and no trip through the event loop. A passed deadline
// gives kTimedOut; a wait ended otherwise, kCancelled.
Task<IoResult> Conn::readSome(std::span<char> room) {
  for (;;) {
    const IoResult r = readNow(room);
    if (r.io != Io::kWouldBlock) co_return r;
    if (expired_) co_return IoResult{Io::kTimedOut, 0};
    const Io waited = co_await socket_.Wait(WaitFor::kInput);
    if (expired_) co_return IoResult{Io::kTimedOut, 0};
    if (waited != Io::kDone) co_return IoResult{waited, 0};
  }
}

// One read of what has arrived: kWouldBlock when nothing has, kEnded at the end of the input.
IoResult Conn::readNow(std::span<char> room) {
  const IoResult r = socket_.Receive(room);
  lastReadFilled_ = r.io == Io::kDone && r.bytes == room.size();
  if (r.io == Io::kEnded || r.io == Io::kFailed) peerEnded_ = true;
  return r;
}

// Writes all of bytes, waiting for room only when the socket has none.
Task<bool> Conn::writeAll(std::string_view bytes) {
  setDeadline(Deadlines::Kind::kStall, worker_.Now() + server().options().stallTimeout);
  for (;;) {
    if (!writeNow(bytes)) co_return false;
    if (bytes.empty()) co_return true;
    if (expired_) co_return false;
    const Io waited = co_await socket_.Wait(WaitFor::kRoom);
    if (waited != Io::kDone) co_return false;
  }
}

// Ends the short wait for the next request: true when input has come; false when the
// connection is to close, or has parked.
bool Conn::endIdleWait(Io waited, Clock::time_point idleUntil, bool parkFirst) {
  // The park may have been asked after the wait had already completed.
  const bool parkAsked = parkAsked_;
  parkAsked_ = false;
  if (parkFirst) setDeadline(Deadlines::Kind::kIdle, idleUntil);
  if (waited == Io::kCancelled && parkAsked) {
    park();
    return false;
  }
  return waited == Io::kDone;
}

// One read toward the next request's first 4 bytes, unless they are buffered; false when the
// connection is to close. Usually they have all come, and this takes no task of its own.
bool Conn::readNextStartNow() {
  acquireBuffers();
  if (buffered() >= kNextRequestPeekBytes) return true;
  ReadBuffer& rb = b_->read;
  const IoResult r = readNow(rb.Room());
  rb.Filled(r.bytes);
  return r.io == Io::kDone || r.io == Io::kWouldBlock;
}

// The rest, when they have not all come: waits for them.
Task<bool> Conn::readNextStart() {
  acquireBuffers();
  while (buffered() < kNextRequestPeekBytes) {
    if (expired_) co_return false;
    ReadBuffer& rb = b_->read;
    const IoResult r = co_await readSome(rb.Room());
    if (r.io != Io::kDone) co_return false;
    rb.Filled(r.bytes);
  }
  co_return true;
}

// Parks the connection, whose buffer is empty: the task that called this ends, the buffers go
// back to the worker, and a plain wait for input, holding only a reference to the connection,
// starts a new task when the next request comes.
void Conn::park() {
  releaseBuffers();
  parked_ = true;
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

void Conn::parkedInput(Io waited) {
  // Let go of the connection only on the way out of this call.
  const std::shared_ptr<Conn> held = std::move(parkedSelf_);
  if (waited == Io::kDone && !expired_) {
    switch (readArrived()) {
      case Arrival::kBytes:
        parked_ = false;
        spawn(!firstRequest_);
        return;
      case Arrival::kNothing:
        waitParked();
        return;
      case Arrival::kEnded:
        break;
    }
  }
  // End of input, a failure, the deadline or a stop: close quietly.
  parked_ = false;
  close();
}

// Reads what has arrived into buffers taken for it, without a task. Readiness can be stale
// (the reads that emptied the socket went around the event loop): when nothing has come, the
// buffers go straight back.
Conn::Arrival Conn::readArrived() {
  acquireBuffers();
  const IoResult r = readNow(b_->read.Room());
  if (r.io == Io::kWouldBlock) {
    releaseBuffers();
    return Arrival::kNothing;
  }
  if (r.io != Io::kDone) return Arrival::kEnded;
  b_->read.Filled(r.bytes);
  return Arrival::kBytes;
}

// Ends the connection as decided. A lingering end first ends the sending side, so the peer
// reads the reply and then end of input, and reads and drops what the peer still sends for a
// bounded time and amount: closing with bytes unread would reset the connection, and the reset
// may destroy the reply before the peer has read it.
Task<void> Conn::end(Ending ending) {
  if (ending != Ending::kLinger) co_return;
  if (!socket_.ShutdownSend()) co_return;
  setDeadline(Deadlines::Kind::kLinger, worker_.Now() + kCloseWriteWait);
  acquireBuffers();
  ReadBuffer& rb = b_->read;
  rb.Clear();
  for (std::size_t dropped = 0; dropped < kMaxLingerDropBytes;) {
    const IoResult r = co_await readSome(rb.Room());
    if (r.io != Io::kDone) co_return;  // end of input, the time is up, or a failure: close now
    dropped += r.bytes;
  }
}

// --- serving ---------------------------------------------------------------------------------

void Conn::logFailure(std::string_view what) {
  std::string trace = FailureTrace();
  std::string peer = socket_.PeerText();
  if (peer.empty()) peer = "unknown";
  logging::Log("http: panic serving %v: %v\n%s", peer, what, trace);
}

// Runs the handler; false when it failed, after the failure was logged.
bool Conn::serveHandler() {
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

void Conn::BeforeHead(ResponseWriter& w) {
  if (server().shuttingDown()) w.DisableKeepAlive();
  if (RequestClosesConnection(b_->req, b_->expectation)) w.SetCloseAfterReply();
}

void Conn::SettleBodyNow(ResponseWriter& w) {
  if (w.closeAfterReply() || b_->body.done()) return;
  // The head is fixed while the handler still runs: drop what is buffered, without waiting
  // for the network.
  dropBuffered();
  if (b_->body.status() == BodyDrop::Status::kTooLong) {
    w.ForceConnectionClose();
  } else if (!b_->body.done()) {
    w.SetCloseAfterReply();
  }
}

// self holds the connection for as long as the task runs.
Task<void> Conn::serve([[maybe_unused]] std::shared_ptr<Conn> self, bool resumed) {
  // Every way out but a park, an exception or a dropped task included, closes the connection,
  // takes it out of the worker's set and gives its buffers back.
  struct CloseOnExit {
    Conn& conn;
    ~CloseOnExit() {
      conn.task_ = {};
      if (!conn.parked_) conn.close();
    }
  } closeOnExit{*this};

  if (resumed) {
    // The wake-up read the first bytes already.
    if (buffered() < kNextRequestPeekBytes) {
      const bool started = co_await readNextStart();
      if (!started) co_return;
    }
    setDeadline(Deadlines::Kind::kHead, worker_.Now() + server().options().headTimeout);
  }
  for (int inTurn = 1;; ++inTurn) {
    // Requests that arrive faster than they are answered never make this task wait: it lets
    // the other connections of its worker run now and then.
    if (inTurn == kRequestsPerTurn) {
      inTurn = 0;
      co_await worker_.AfterOthers();
    }
    acquireBuffers();
    ReadBuffer& rb = b_->read;
    // Every byte read from the network for a head counts against its budget: for the first,
    // also those read before its task started. A later head's bytes that came behind the
    // previous request, or while the connection waited for it, were read before it began.
    rb.StartHead(firstRequest_ ? kHeadBudgetBytes - rb.UnreadSize() : kHeadBudgetBytes);
    // A head that arrived whole, the usual case, is read without a trip through the loop.
    HeadInput in;
    in.afterPost = afterPost_;
    b_->scan = {};
    HeadResult head = parseHead(in);
    if (head.status == HeadStatus::kNeedMore) {
      const HeadResult read = co_await readMoreHead(in);
      head = read;
    }
    rb.EndHead();
    // Active once a head was read, even one already buffered behind the previous request or
    // one that failed and is answered straight away: a stop closes idle connections at once,
    // and this one has a reply to write.
    if (head.error != HeadError::kNoRequest) SetState(ConnectionState::kActive);
    firstRequest_ = false;
    if (server().shuttingDown()) co_return;  // a head completed after the stop: no reply
    if (head.status == HeadStatus::kError) {
      co_await answerHeadError(head.error);
      co_return;
    }
    rb.Consume(head.used);
    Request& req = b_->req;
    ResponseWriter& w = b_->w;
    // The whole-request read timeout is unset: the body has no deadline of its own.
    clearDeadline();
    afterPost_ = req.method == "POST";
    b_->body.Start(req, BodyDropLimit(req));
    b_->expectation = ExpectationOf(req);
    b_->write.clear();
    w.Reset(req, &b_->write, this);

    if (b_->expectation == Expectation::kRefused) {
      w.header().Set("Connection", "close");
      w.WriteStatus(417);
      w.Finish();
      const bool written = co_await writeAll(b_->write);
      if (!written) co_return;
      co_await end(EndingAfterReply({true, b_->body.done(), peerEnded_, inputPending()}));
      co_return;
    }

    if (IsServerOptions(req)) {
      // The server's own answer to "OPTIONS *": no body, and a bounded look at the request's.
      w.header().Set("Content-Length", "0");
      const BodyDrop::Status dropped = co_await dropBody();
      if (dropped == BodyDrop::Status::kTooLong) w.header().Set("Connection", "close");
      if (dropped != BodyDrop::Status::kDone) w.SetCloseAfterReply();
    } else if (!serveHandler()) {
      // Only what had already left the reply buffer goes out before the close.
      if (!b_->write.empty()) {
        const bool written = co_await writeAll(b_->write);
        if (!written) co_return;
      }
      co_await end(EndingAfterReply({true, b_->body.done(), peerEnded_, inputPending()}));
      co_return;
    }

    w.EndHandler();
    if (!w.headFixed() && !w.closeAfterReply() && !b_->body.done()) {
      // An unread body: drop a short one so the connection can serve the next request.
      const BodyDrop::Status dropped = co_await dropBody();
      switch (dropped) {
        case BodyDrop::Status::kDone:
        case BodyDrop::Status::kMore:  // not returned by dropBody
          break;
        case BodyDrop::Status::kTooLong:
          w.ForceConnectionClose();
          break;
        case BodyDrop::Status::kBroken:
          w.SetCloseAfterReply();
          break;
      }
    }
    // A stop that came while the body was being read still closes this reply's connection.
    if (server().shuttingDown() && !w.headFixed()) w.DisableKeepAlive();
    w.Finish();
    std::string_view reply = b_->write;
    if (!writeNow(reply)) co_return;
    if (!reply.empty()) {
      const bool written = co_await writeAll(reply);
      if (!written) co_return;
    }

    const bool close = w.closeAfterReply() || w.lengthMismatch() || server().shuttingDown();
    const Ending ending = EndingAfterReply({close, b_->body.done(), peerEnded_, inputPending()});
    if (ending != Ending::kKeep) {
      // A plain close needs no task of its own.
      if (ending == Ending::kLinger) {
        co_await end(ending);
      }
      co_return;
    }

    // A long head grew the buffer: give the memory back once it is no longer needed.
    rb.Shrink();
    SetState(ConnectionState::kIdle);
    if (server().shuttingDown()) co_return;
    if (!noDelay_) {
      // A kept connection may have a reply written while the last is unacknowledged, which
      // must not be held back; a connection that serves one reply never needs this.
      socket_.SetNoDelay();
      noDelay_ = true;
    }
    // Wait for the next request: for a short while with this task and a read into the
    // buffer, then parked, holding neither.
    const Clock::time_point now = worker_.Now();
    const Clock::time_point idleUntil = now + server().options().idleTimeout;
    if (buffered() > 0) {
      setDeadline(Deadlines::Kind::kIdle, idleUntil);
    } else if (!worker_.TakeHotIdleSlot()) {
      setDeadline(Deadlines::Kind::kIdle, idleUntil);
      park();
      co_return;
    } else {
      struct ReturnSlot {
        Worker& worker;
        ~ReturnSlot() { worker.ReturnHotIdleSlot(); }
      } returnSlot{worker_};
      const Clock::time_point parkAt = now + kParkIdleAfter;
      const bool parkFirst = parkAt < idleUntil;
      if (parkFirst) {
        setDeadline(Deadlines::Kind::kPark, parkAt);
      } else {
        setDeadline(Deadlines::Kind::kIdle, idleUntil);
      }
      // The buffers go back while it waits: a crowd of such connections holds none.
      releaseBuffers();
      const Io waited = co_await socket_.Wait(WaitFor::kInput);
      if (!endIdleWait(waited, idleUntil, parkFirst)) co_return;
    }
    if (!readNextStartNow()) co_return;
    if (buffered() < kNextRequestPeekBytes) {
      const bool started = co_await readNextStart();
      if (!started) co_return;
    }
    setDeadline(Deadlines::Kind::kHead, worker_.Now() + server().options().headTimeout);
  }
}

}  // namespace lib::http
