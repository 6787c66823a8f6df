#include "lib/http/conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "lib/http/direct_reply.h"
#include "lib/http/head_reader.h"
#include "lib/http/panic_trace.h"
#include "lib/http/token.h"
#include "lib/logging/logger.h"
#include "lib/net/socket.h"

namespace lib::http {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A kept connection waits for this many bytes of the next request before its head deadline.
constexpr std::size_t kNextRequestPeekBytes = 4;
// A kept connection idle this long gives its buffers back while it waits.
constexpr std::chrono::seconds kParkIdleAfter{2};

std::uint64_t stateWord(ConnState s) {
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
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Conn::Conn(Server& server, Worker& worker, asio::ip::tcp::socket socket)
    : server_(server), worker_(worker), socket_(std::move(socket)), timer_(worker.context()) {
  stateWord_.store(stateWord(ConnState::kNew));
}

void Conn::SetState(ConnState s) {
  stateWord_.store(stateWord(s), std::memory_order_release);
}

void Conn::ShutdownSocket() {
  // Safe from any thread; the task's pending read ends and it closes.
  net::ShutdownBoth(socket_.native_handle());
}

// --- deadlines: one timer per connection, re-armed lazily -----------------------------------
//
// Setting a deadline only stores it. The timer, once armed, never lies further ahead than the
// head timeout, so no later deadline can be missed; when it fires early it re-arms itself.

void Conn::setDeadline(Clock::time_point t) {
  deadline_ = t;
  expired_ = false;
  if (!timerArmed_ && !closed_) armTimer();
}

void Conn::armTimer() {
  timerArmed_ = true;
  const Clock::time_point tick = Clock::now() + server_.options().readHeaderTimeout;
  timer_.expires_at(std::min(deadline_, tick));
  timer_.async_wait([self = shared_from_this()](const asio::error_code&) { self->onTimer(); });
}

void Conn::onTimer() {
  timerArmed_ = false;
  if (closed_) return;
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
  if (b_ && buffered() == 0) {
    worker_.Release(std::move(b_));
    start_ = end_ = 0;
  }
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  server_.Untrack(this);
  asio::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  SetState(ConnState::kClosed);
  if (b_) {
    start_ = end_ = 0;
    worker_.Release(std::move(b_));
  }
}

// --- reading ---------------------------------------------------------------------------------

// Reads one request head from the bytes already buffered.
HeadResult Conn::parseHead(const HeadInput& in) {
  return ReadHead(std::span<char>(b_->read.data() + start_, buffered()), in, b_->req, b_->scan);
}

// Reads from the network until the head is complete or cannot be read. A failed read or a
// passed deadline gives kNoRequest: the connection then closes without a reply.
asio::awaitable<HeadResult> Conn::readMoreHead(HeadInput in) {
  std::vector<char>& buf = b_->read;
  // Bytes already buffered do not count against the budget; every byte read from now on does.
  std::size_t budget = kHeadBudgetBytes;
  for (;;) {
    if (budget == 0) in.eof = in.budgetSpent = true;
    if (!in.eof) {
      if (end_ == buf.size()) {
        if (start_ > 0) {
          std::memmove(buf.data(), buf.data() + start_, buffered());
          end_ -= start_;
          start_ = 0;
        } else {
          buf.resize(std::min(buf.size() * 2, kHeadBudgetBytes + kConnBufferBytes));
        }
      }
      auto [ec, n] = co_await readSome(buf.data() + end_, std::min(buf.size() - end_, budget));
      if (ec == asio::error::eof) {
        in.eof = true;
      } else if (ec) {
        co_return HeadResult{HeadStatus::kError, HeadError::kNoRequest, 0};
      } else {
        end_ += n;
        budget -= n;
      }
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
  if (reply.empty()) co_return;
  co_await writeAll(reply);
  // A head too large may still be arriving: let the peer read the reply before the reset.
  if (error == HeadError::kTooLarge) co_await closeWriteAndWait();
}

// Writes what the socket takes at once; false on a failure. bytes keeps what is left.
bool Conn::writeNow(std::string_view& bytes) {
  while (!bytes.empty()) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
  }
  return true;
}

// Takes up to limit bytes of body from the read buffer. kDone when the body ended.
Conn::Discard Conn::discardBuffered(std::int64_t limit, std::int64_t& taken) {
  const char* data = b_->read.data() + start_;
  if (body_.chunked) {
    // One byte past the limit tells a body that is longer from one that is exactly as long.
    ChunkedDecoder::Step s =
        body_.decoder.Feed({data, buffered()}, static_cast<std::uint64_t>(limit + 1 - taken));
    start_ += s.consumed;
    taken += static_cast<std::int64_t>(s.data);
    if (body_.decoder.failed()) body_.failed = true;
  } else {
    const std::int64_t n = std::min<std::int64_t>(
        {body_.remaining, static_cast<std::int64_t>(buffered()), limit + 1 - taken});
    start_ += static_cast<std::size_t>(n);
    body_.remaining -= n;
    taken += n;
  }
  if (start_ == end_) start_ = end_ = 0;
  if (body_.failed) return Discard::kFailed;
  if (body_.Done()) return Discard::kDone;
  return taken > limit ? Discard::kTooLong : Discard::kMore;
}

// Reads and drops the rest of the request body, at most limit bytes.
asio::awaitable<Conn::Discard> Conn::discardBody(std::int64_t limit) {
  std::int64_t taken = 0;
  for (;;) {
    const Discard d = discardBuffered(limit, taken);
    if (d != Discard::kMore) co_return d;
    std::vector<char>& buf = b_->read;
    if (end_ == buf.size()) {
      // The decoder keeps a partial chunk-size line in front: make room behind it.
      std::memmove(buf.data(), buf.data() + start_, buffered());
      end_ -= start_;
      start_ = 0;
      if (end_ == buf.size()) co_return Discard::kFailed;
    }
    setDeadline(Clock::now() + kStallTimeout);
    auto [ec, n] = co_await readSome(buf.data() + end_, buf.size() - end_);
    if (ec) {
      body_.failed = true;
      co_return Discard::kFailed;
    }
    end_ += n;
  }
}

// Reads what has arrived, waiting for readability only when nothing has: a request that is
// already there costs one read call and no trip through the event loop.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> Conn::readSome(char* data,
                                                                          std::size_t size) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple(ec, n);
    if (expired_) co_return std::tuple(asio::error_code(asio::error::timed_out), std::size_t{0});
    auto [waitEc] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
    if (waitEc) co_return std::tuple(waitEc, std::size_t{0});
  }
}

// Writes all of bytes, waiting for room only when the socket has none.
asio::awaitable<bool> Conn::writeAll(std::string_view bytes) {
  setDeadline(Clock::now() + kStallTimeout);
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
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) co_return false;  // end of input or a failure: close quietly
      break;
    }
    acquireBuffers();
  }
  while (buffered() < kNextRequestPeekBytes) {
    if (expired_) co_return false;
    std::vector<char>& buf = b_->read;
    if (end_ == buf.size()) {
      std::memmove(buf.data(), buf.data() + start_, buffered());
      end_ -= start_;
      start_ = 0;
    }
    auto [ec, n] = co_await readSome(buf.data() + end_, buf.size() - end_);
    if (ec) co_return false;
    end_ += n;
  }
  co_return true;
}

asio::awaitable<void> Conn::closeWriteAndWait() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  setDeadline(Clock::time_point::max());
  asio::steady_timer wait(worker_.context());
  wait.expires_after(kCloseWriteWait);
  co_await wait.async_wait(kUseTuple);
}

// --- serving ---------------------------------------------------------------------------------

void Conn::logPanic(std::string_view what) {
  std::string trace = PanicTrace();
  logging::Printf("http: panic serving %v: %v\n%s", peerText(socket_), what, trace);
}

void Conn::serveHandler() {
  Request& req = b_->req;
  ResponseWriter& w = b_->w;
  server_.options().handler->ServeHTTP(w, req);
}

void Conn::BeforeHead(ResponseWriter& w) {
  const Request& req = b_->req;
  if (server_.shuttingDown()) w.DisableKeepAlive();
  // The client waits for a go-ahead that no handler gave: what comes next may be its body.
  if (expectContinue_ && !body_.Done()) w.SetCloseAfterReply();
  // The cleartext HTTP/2 preface is answered, and the connection ends.
  if (req.method == "PRI" && req.major == 2 && req.header.empty()) w.SetCloseAfterReply();
  // Framed as chunked but also carrying a length: an intermediary may have framed it by the
  // length, so the bytes after it cannot be trusted to start the next request.
  if (req.conflictingLength) w.SetCloseAfterReply();
}

void Conn::SettleBodyNow(ResponseWriter& w) {
  if (w.closeAfterReply() || body_.Done()) return;
  if (!body_.chunked && body_.remaining >= kMaxDiscardBytes) {
    w.ForceConnectionClose();
    halfClose_ = true;
    return;
  }
  std::int64_t taken = 0;
  if (discardBuffered(kMaxDiscardBytes, taken) != Discard::kDone) w.SetCloseAfterReply();
}

asio::awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  // Reads and writes are tried at once and waited for only when they would block.
  asio::error_code nbEc;
  socket_.non_blocking(true, nbEc);
  setDeadline(Clock::now() + server_.options().readHeaderTimeout);
  bool afterPost = false;
  for (;;) {
    acquireBuffers();
    // A head that arrived whole, the usual case, is read without a trip through the loop.
    HeadInput in;
    in.afterPost = afterPost;
    b_->scan = {};
    HeadResult head = parseHead(in);
    if (head.status == HeadStatus::kNeedMore) head = co_await readMoreHead(in);
    if (server_.shuttingDown()) break;  // a head completed after the stop: no reply
    if (head.status == HeadStatus::kError) {
      co_await answerHeadError(head.error);
      break;
    }
    start_ += head.used;
    Request& req = b_->req;
    ResponseWriter& w = b_->w;
    // Active even when the head was already buffered behind the previous request: an idle
    // connection may be closed by a shutdown, and this one has a request in flight.
    SetState(ConnState::kActive);
    // The whole-request read timeout is unset: the body has no deadline of its own.
    setDeadline(Clock::time_point::max());
    afterPost = req.method == "POST";
    body_ = Body{};
    body_.chunked = req.chunked;
    body_.remaining = req.chunked ? 0 : req.contentLength;
    expectContinue_ = false;
    halfClose_ = false;
    b_->write.clear();
    w.Reset(req, &b_->write, this);

    // Expect: 100-continue is honoured by never asking for the body; anything else is refused.
    const std::string_view expect = req.Get("Expect");
    if (!expect.empty()) {
      if (!HasToken(expect, "100-continue")) {
        w.header().Set("Connection", "close");
        w.WriteHeader(417);
        w.Finish();
        co_await writeAll(b_->write);
        break;
      }
      expectContinue_ = req.ProtoAtLeast(1, 1) && req.HasBody();
    }

    bool panicked = false;
    if (req.method == "OPTIONS" && req.target == "*") {
      // The server's own answer to "OPTIONS *": no body, and a bounded look at the request's.
      w.header().Set("Content-Length", "0");
      if (req.HasBody() && co_await discardBody(kMaxOptionsBodyBytes) == Discard::kTooLong) {
        w.header().Set("Connection", "close");
        w.SetCloseAfterReply();
        halfClose_ = true;
      }
    } else {
      try {
        serveHandler();
      } catch (const std::exception& e) {
        logPanic(e.what());
        panicked = true;
      } catch (...) {
        logPanic("unknown exception");
        panicked = true;
      }
    }
    if (panicked) {
      // Only what had already left the reply buffer goes out before the close.
      if (!b_->write.empty()) co_await writeAll(b_->write);
      break;
    }

    w.EndHandler();
    if (!w.headFixed() && !w.closeAfterReply() && !body_.Done()) {
      // An unread body: drop a short one so the connection can serve the next request.
      if (!body_.chunked && body_.remaining >= kMaxDiscardBytes) {
        w.ForceConnectionClose();
        halfClose_ = true;
      } else {
        switch (co_await discardBody(kMaxDiscardBytes)) {
          case Discard::kDone:
          case Discard::kMore:  // not returned by discardBody
            break;
          case Discard::kTooLong:
            w.ForceConnectionClose();
            halfClose_ = true;
            break;
          case Discard::kFailed:
            w.SetCloseAfterReply();
            break;
        }
      }
    }
    // A stop that came while the body was being read still closes this reply's connection.
    if (server_.shuttingDown() && !w.headFixed()) w.DisableKeepAlive();
    w.Finish();
    std::string_view reply = b_->write;
    if (!writeNow(reply) || (!reply.empty() && !co_await writeAll(reply))) break;

    bool keep = !w.closeAfterReply() && !w.lengthMismatch() && !server_.shuttingDown();
    if (!keep) {
      // Read what the client still sends of its body, so that closing does not reset the
      // connection under the reply; a body too long for that gets a half-close and a wait.
      if (!halfClose_ && !body_.Done() && !body_.failed) {
        if (!body_.chunked && body_.remaining > kMaxDiscardBytes) {
          halfClose_ = true;
        } else if (co_await discardBody(kMaxDiscardBytes) == Discard::kTooLong) {
          halfClose_ = true;
        }
      }
      if (halfClose_) co_await closeWriteAndWait();
      break;
    }

    SetState(ConnState::kIdle);
    if (server_.shuttingDown()) break;
    // Wait for the next request. A connection that was busy a moment ago waits with a read
    // into its buffer, which costs no extra system call; once idle for a while the timer
    // parks it, and it waits holding no buffers (as do all beyond the worker's bound).
    setDeadline(Clock::now() + kIdleTimeout);
    if (buffered() == 0 && !expired_ && worker_.TakeHotIdleSlot()) {
      start_ = end_ = 0;
      idleSince_ = Clock::now();
      readingIdle_ = true;
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(b_->read.data(), b_->read.size()), kUseTuple);
      readingIdle_ = false;
      worker_.ReturnHotIdleSlot();
      // The timer may have asked to park after the read had already completed.
      const bool parkAsked = parked_;
      parked_ = false;
      if (ec && !(ec == asio::error::operation_aborted && parkAsked)) break;
      end_ = n;
    }
    if (buffered() < kNextRequestPeekBytes && !co_await waitParked()) break;
    setDeadline(Clock::now() + server_.options().readHeaderTimeout);
  }
  close();
}

}  // namespace lib::http
