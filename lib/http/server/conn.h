// One accepted connection and the task that serves its requests one after another.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>

#include "lib/http/proto/body_drop.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/response_writer.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"

namespace lib::http {

class Conn : public std::enable_shared_from_this<Conn>, private HeadObserver {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(Server& server, Worker& worker, asio::ip::tcp::socket socket);

  // Serves the connection until it closes. Start it on the worker's context.
  asio::awaitable<void> Run();

  // The state and the whole second of its last change, read together.
  ConnectionState state() const { return static_cast<ConnectionState>(stateWord_.load() & 0xff); }
  std::int64_t stateSince() const { return static_cast<std::int64_t>(stateWord_.load() >> 8); }
  void SetState(ConnectionState s);

  // Ends both directions at the socket level; safe from another thread while the connection
  // is in the server's set (the socket is closed only after it left the set).
  void ShutdownSocket();

  // Links of the server's connection set, guarded by the server lock.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool tracked = false;

 private:
  HeadResult parseHead(const HeadInput& in);
  asio::awaitable<HeadResult> readMoreHead(HeadInput in);
  asio::awaitable<void> answerHeadError(HeadError error);
  bool writeNow(std::string_view& bytes);
  asio::awaitable<BodyDrop::Status> dropBody();
  void dropBuffered();
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(std::span<char> room);
  asio::awaitable<bool> writeAll(std::string_view bytes);
  asio::awaitable<bool> waitParked();
  asio::awaitable<void> end(Ending ending);
  bool serveHandler();
  void logFailure(std::string_view what);
  void close() noexcept;

  void BeforeHead(ResponseWriter& w) override;
  void SettleBodyNow(ResponseWriter& w) override;

  void setDeadline(Clock::time_point t);
  void armTimer();
  void onTimer(std::uint64_t generation);
  void acquireBuffers();
  void releaseBuffers();
  std::size_t buffered() const { return b_ ? b_->read.UnreadSize() : 0; }
  // Bytes of the peer's may be waiting: some are buffered, or the last read filled its room.
  bool inputPending() const { return buffered() > 0 || lastReadFilled_; }

  Server& server_;
  Worker& worker_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;   // when the armed timer fires
  std::uint64_t timerGen_ = 0;  // the armed wait; the handlers of earlier ones do nothing
  bool timerArmed_ = false;
  bool expired_ = false;         // the deadline passed; no further wait may start
  bool readingIdle_ = false;     // waiting for the next request with a read into the buffer
  bool parked_ = false;          // that read was cancelled to give the buffers back
  bool peerEnded_ = false;       // a read saw the end of the peer's input, or failed
  bool lastReadFilled_ = false;  // the last read filled all the room it was given
  Clock::time_point idleSince_;
  bool closed_ = false;
  std::atomic<std::uint64_t> stateWord_{0};

  std::unique_ptr<ConnBuffers> b_;
  BodyDrop body_;
  Expectation expectation_ = Expectation::kNone;
};

}  // namespace lib::http
