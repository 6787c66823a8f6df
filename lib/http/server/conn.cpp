#include "lib/http/server/conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>

#include "lib/http/proto/direct_reply.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/server/failure_trace.h"
#include "lib/logging/logger.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

namespace lib::http {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A kept connection waits for this many bytes of the next request before its head deadline.
constexpr std::size_t kNextRequestPeekBytes = 4;
// A kept connection idle this long gives its buffers back while it waits.
constexpr std::chrono::seconds kParkIdleAfter{2};

std::uint64_t stateWord(ConnectionState s) {
  return static_cast<std::uint64_t>(std::time(nullptr)) << 8 | static_cast<std::uint8_t>(s);
}

std::string peerText(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; show them as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return net::JoinAddress(a.to_string(), ep.port());
}

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Conn::Conn(Server& server, Worker& worker, asio::ip::tcp::socket socket)
    : server_(server), worker_(worker), socket_(std::move(socket)), timer_(worker.context()) {
  stateWord_.store(stateWord(ConnectionState::kNew));
}

void Conn::SetState(ConnectionState s) {
  stateWord_.store(stateWord(s), std::memory_order_release);
}

void Conn::ShutdownSocket() {
  // Safe from any thread; the task's pending read ends and it closes.
  net::ShutdownBoth(socket_.native_handle());
}

// --- deadlines: one timer per connection, re-armed lazily -----------------------------------
//
// Setting a deadline only stores it, unless it comes before the armed timer, which is then
// brought forward. The timer never lies further ahead than the head timeout, so no later
// deadline can be missed; when it fires early it re-arms itself.

void Conn::setDeadline(Clock::time_point t) {
  deadline_ = t;
  expired_ = false;
  if (closed_) return;
  if (!timerArmed_ || t < timerAt_) armTimer();
}

void Conn::armTimer() {
  timerArmed_ = true;
  timerAt_ = std::min(deadline_, Clock::now() + server_.options().headTimeout);
  // Re-arming cancels the wait before; its handler sees an old generation and does nothing.
  timer_.expires_at(timerAt_);
  timer_.async_wait([self = shared_from_this(), generation = ++timerGen_](const asio::error_code&) {
    self->onTimer(generation);
  });
}

void Conn::onTimer(std::uint64_t generation) {
  if (generation != timerGen_ || closed_) return;
  timerArmed_ = false;
  const Clock::time_point now = Clock::now();
  if (now >= deadline_) {
    // The task may be between two waits: the flag stops the next one from starting.
    expired_ = true;
    asio::error_code ec;
    socket_.cancel(ec);
    return;
  }
  if (readingIdle_ && !parked_ && now - idleSince_ >= kParkIdleAfter) {
    // Idle long enough: trade the pending read for a wait that holds no buffers.
    parked_ = true;
    asio::error_code ec;
    socket_.cancel(ec);
  }
  armTimer();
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
  server_.Untrack(this);
  asio::error_code ec;
  socket_.close(ec);
  timer_.cancel();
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
asio::awaitable<HeadResult> Conn::readMoreHead(HeadInput in) {
  ReadBuffer& rb = b_->read;
  for (;;) {
    if (rb.BudgetSpent()) in.eof = in.budgetSpent = true;
    if (!in.eof) {
      auto [ec, n] = co_await readSome(rb.Room());
      if (ec == asio::error::eof) {
        in.eof = true;
      } else if (ec) {
        co_return HeadResult{HeadStatus::kError, HeadError::kNoRequest, 0};
      }
      rb.Filled(n);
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
asio::awaitable<void> Conn::answerHeadError(HeadError error) {
  const std::string_view reply = DirectReply(error);
  if (!reply.empty() && !co_await writeAll(reply)) co_return;
  co_await end(EndingAfterHeadError(error, peerEnded_));
}

// Writes what the socket takes at once; false on a failure. bytes keeps what is left.
bool Conn::writeNow(std::string_view& bytes) {
  while (!bytes.empty()) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec) return wouldBlock(ec);
  }
  return true;
}

// Hands the buffered bytes to the body drop and drops what it took.
void Conn::dropBuffered() {
  ReadBuffer& rb = b_->read;
  const std::span<char> unread = rb.Unread();
  rb.Consume(body_.Feed({unread.data(), unread.size()}));
}

// Reads and drops the rest of the request body within its byte limit and the drop timeout in
// all, however slowly it arrives; a body not done in time counts as too long.
asio::awaitable<BodyDrop::Status> Conn::dropBody() {
  dropBuffered();
  if (body_.status() == BodyDrop::Status::kMore)
    setDeadline(Clock::now() + server_.options().bodyDropTimeout);
  while (body_.status() == BodyDrop::Status::kMore) {
    ReadBuffer& rb = b_->read;
    auto [ec, n] = co_await readSome(rb.Room());
    if (ec == asio::error::timed_out) {
      body_.OutOfTime();
    } else if (ec || n == 0) {
      body_.Fail();
    }
    rb.Filled(n);
    dropBuffered();
  }
  setDeadline(Clock::time_point::max());
  co_return body_.status();
}

// Reads what has arrived, waiting for readability only when nothing has: a request that is
// already there costs one read call and no trip through the event loop. A passed deadline
// gives timed_out.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> Conn::readSome(std::span<char> room) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    if (!wouldBlock(ec)) {
      lastReadFilled_ = !ec && n == room.size();
      if (ec) peerEnded_ = true;
      co_return std::tuple(ec, n);
    }
    if (expired_) co_return std::tuple(asio::error_code(asio::error::timed_out), std::size_t{0});
    auto [waitEc] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
    if (expired_) co_return std::tuple(asio::error_code(asio::error::timed_out), std::size_t{0});
    if (waitEc) co_return std::tuple(waitEc, std::size_t{0});
  }
}

// Writes all of bytes, waiting for room only when the socket has none.
asio::awaitable<bool> Conn::writeAll(std::string_view bytes) {
  setDeadline(Clock::now() + server_.options().stallTimeout);
  for (;;) {
    if (!writeNow(bytes)) co_return false;
    if (bytes.empty()) co_return true;
    if (expired_) co_return false;
    auto [waitEc] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
    if (waitEc) co_return false;
  }
}

// Waits, holding no buffers, until the next request's first bytes are there, then reads
// until at least its first 4 bytes are buffered. False when the connection is to close.
asio::awaitable<bool> Conn::waitParked() {
  if (buffered() == 0) {
    releaseBuffers();
    // Readiness can be stale (the reads that emptied the socket went around the event loop),
    // so a wake-up is checked with a one-byte peek before buffers are taken again.
    for (;;) {
      if (expired_) co_return false;
      auto [waitEc] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
      if (waitEc) co_return false;
      char peek;
      asio::error_code ec;
      const std::size_t n =
          socket_.receive(asio::buffer(&peek, 1), asio::socket_base::message_peek, ec);
      if (wouldBlock(ec)) continue;
      if (ec || n == 0) co_return false;  // end of input or a failure: close quietly
      break;
    }
    acquireBuffers();
  }
  while (buffered() < kNextRequestPeekBytes) {
    if (expired_) co_return false;
    ReadBuffer& rb = b_->read;
    auto [ec, n] = co_await readSome(rb.Room());
    if (ec) co_return false;
    rb.Filled(n);
  }
  co_return true;
}

// Ends the connection as decided. A lingering end first ends the sending side, so the peer
// reads the reply and then end of input, and reads and drops what the peer still sends for a
// bounded time and amount: closing with bytes unread would reset the connection, and the reset
// may destroy the reply before the peer has read it.
asio::awaitable<void> Conn::end(Ending ending) {
  if (ending != Ending::kLinger) co_return;
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  setDeadline(Clock::now() + kCloseWriteWait);
  acquireBuffers();
  ReadBuffer& rb = b_->read;
  rb.Clear();
  for (std::size_t dropped = 0; dropped < kMaxLingerDropBytes;) {
    auto [readEc, n] = co_await readSome(rb.Room());
    if (readEc) co_return;  // end of input, the time is up, or a failure: close now
    dropped += n;
  }
}

// --- serving ---------------------------------------------------------------------------------

void Conn::logFailure(std::string_view what) {
  std::string trace = FailureTrace();
  logging::Log("http: panic serving %v: %v\n%s", peerText(socket_), what, trace);
}

// Runs the handler; false when it failed, after the failure was logged.
bool Conn::serveHandler() {
  try {
    server_.options().handler->Serve(b_->w, b_->req);
    return true;
  } catch (const std::exception& e) {
    logFailure(e.what());
  } catch (...) {
    logFailure("unknown exception");
  }
  return false;
}

void Conn::BeforeHead(ResponseWriter& w) {
  if (server_.shuttingDown()) w.DisableKeepAlive();
  if (RequestClosesConnection(b_->req, expectation_, body_.done())) w.SetCloseAfterReply();
}

void Conn::SettleBodyNow(ResponseWriter& w) {
  if (w.closeAfterReply() || body_.done()) return;
  // The head is fixed while the handler still runs: drop what is buffered, without waiting
  // for the network.
  dropBuffered();
  if (body_.status() == BodyDrop::Status::kTooLong) {
    w.ForceConnectionClose();
  } else if (!body_.done()) {
    w.SetCloseAfterReply();
  }
}

asio::awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  // Every way out, an exception included, closes the connection, takes it out of the server's
  // set and gives its buffers back.
  struct CloseOnExit {
    Conn& conn;
    ~CloseOnExit() { conn.close(); }
  } closeOnExit{*this};
  worker_.ConnStarted();

  // Reads and writes are tried at once and waited for only when they would block.
  asio::error_code nbEc;
  socket_.non_blocking(true, nbEc);
  setDeadline(Clock::now() + server_.options().headTimeout);
  bool afterPost = false;
  for (int inTurn = 1;; ++inTurn) {
    // Requests that arrive faster than they are answered never make this task wait: it lets
    // the other connections of its worker run now and then.
    if (inTurn == kRequestsPerTurn) {
      inTurn = 0;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    acquireBuffers();
    ReadBuffer& rb = b_->read;
    // Bytes already buffered do not count against the head's budget; every byte read does.
    rb.StartHead(kHeadBudgetBytes);
    // A head that arrived whole, the usual case, is read without a trip through the loop.
    HeadInput in;
    in.afterPost = afterPost;
    b_->scan = {};
    HeadResult head = parseHead(in);
    if (head.status == HeadStatus::kNeedMore) head = co_await readMoreHead(in);
    rb.EndHead();
    // Active once a head was read, even one already buffered behind the previous request or
    // one that failed and is answered straight away: a stop closes idle connections at once,
    // and this one has a reply to write.
    if (head.error != HeadError::kNoRequest) SetState(ConnectionState::kActive);
    if (server_.shuttingDown()) co_return;  // a head completed after the stop: no reply
    if (head.status == HeadStatus::kError) {
      co_await answerHeadError(head.error);
      co_return;
    }
    rb.Consume(head.used);
    Request& req = b_->req;
    ResponseWriter& w = b_->w;
    // The whole-request read timeout is unset: the body has no deadline of its own.
    setDeadline(Clock::time_point::max());
    afterPost = req.method == "POST";
    body_.Start(req, BodyDropLimit(req));
    expectation_ = ExpectationOf(req);
    b_->write.clear();
    w.Reset(req, &b_->write, this);

    if (expectation_ == Expectation::kRefused) {
      w.header().Set("Connection", "close");
      w.WriteStatus(417);
      w.Finish();
      if (!co_await writeAll(b_->write)) co_return;
      co_await end(EndingAfterReply({true, body_.done(), peerEnded_, inputPending()}));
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
      if (!b_->write.empty() && !co_await writeAll(b_->write)) co_return;
      co_await end(EndingAfterReply({true, body_.done(), peerEnded_, inputPending()}));
      co_return;
    }

    w.EndHandler();
    if (!w.headFixed() && !w.closeAfterReply() && !body_.done()) {
      // An unread body: drop a short one so the connection can serve the next request.
      switch (co_await dropBody()) {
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
    if (server_.shuttingDown() && !w.headFixed()) w.DisableKeepAlive();
    w.Finish();
    std::string_view reply = b_->write;
    if (!writeNow(reply) || (!reply.empty() && !co_await writeAll(reply))) co_return;

    const bool close = w.closeAfterReply() || w.lengthMismatch() || server_.shuttingDown();
    const Ending ending = EndingAfterReply({close, body_.done(), peerEnded_, inputPending()});
    if (ending != Ending::kKeep) {
      co_await end(ending);
      co_return;
    }

    // A long head grew the buffer: give the memory back once it is no longer needed.
    rb.Shrink();
    SetState(ConnectionState::kIdle);
    if (server_.shuttingDown()) co_return;
    // Wait for the next request. A connection that was busy a moment ago waits with a read
    // into its buffer; once idle for a while the timer parks it, and it waits holding no
    // buffers (as do all beyond the worker's bound).
    setDeadline(Clock::now() + server_.options().idleTimeout);
    if (buffered() == 0 && !expired_ && worker_.TakeHotIdleSlot()) {
      idleSince_ = Clock::now();
      readingIdle_ = true;
      const std::span<char> room = rb.Room();
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
      readingIdle_ = false;
      worker_.ReturnHotIdleSlot();
      // The timer may have asked to park after the read had already completed.
      const bool parkAsked = parked_;
      parked_ = false;
      if (ec && !(ec == asio::error::operation_aborted && parkAsked)) co_return;
      rb.Filled(n);
      lastReadFilled_ = n == room.size();
    }
    if (buffered() < kNextRequestPeekBytes && !co_await waitParked()) co_return;
    setDeadline(Clock::now() + server_.options().headTimeout);
  }
}

}  // namespace lib::http
