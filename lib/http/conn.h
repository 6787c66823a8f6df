// One accepted connection and the task that serves its requests one after another.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>

#include "lib/http/chunked.h"
#include "lib/http/head_reader.h"
#include "lib/http/response_writer.h"
#include "lib/http/server.h"
#include "lib/http/worker.h"

namespace lib::http {

class Conn : public std::enable_shared_from_this<Conn>, private HeadObserver {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(Server& server, Worker& worker, asio::ip::tcp::socket socket);

  // Serves the connection until it closes. Start it on the worker's context.
  asio::awaitable<void> Run();

  // The state and the whole second of its last change, read together.
  ConnState state() const { return static_cast<ConnState>(stateWord_.load() & 0xff); }
  std::int64_t stateSince() const { return static_cast<std::int64_t>(stateWord_.load() >> 8); }
  void SetState(ConnState s);

  // Ends both directions at the socket level; safe from another thread while the connection
  // is in the server's set (the socket is closed only after it left the set).
  void ShutdownSocket();

  // Links of the server's connection set, guarded by the server lock.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool tracked = false;

 private:
  // How the request body stands: what is declared, what has been taken.
  struct Body {
    bool chunked = false;
    std::int64_t remaining = 0;  // declared bytes not yet taken, without chunking
    ChunkedDecoder decoder;
    bool failed = false;
    bool Done() const { return chunked ? decoder.done() : remaining == 0; }
  };
  enum class Discard { kDone, kMore, kTooLong, kFailed };

  HeadResult parseHead(const HeadInput& in);
  asio::awaitable<HeadResult> readMoreHead(HeadInput in);
  asio::awaitable<void> answerHeadError(HeadError error);
  bool writeNow(std::string_view& bytes);
  asio::awaitable<Discard> discardBody(std::int64_t limit);
  Discard discardBuffered(std::int64_t limit, std::int64_t& taken);
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(char* data, std::size_t size);
  asio::awaitable<bool> writeAll(std::string_view bytes);
  asio::awaitable<bool> waitParked();
  asio::awaitable<void> closeWriteAndWait();
  void serveHandler();
  void logPanic(std::string_view what);
  void close();

  void BeforeHead(ResponseWriter& w) override;
  void SettleBodyNow(ResponseWriter& w) override;

  void setDeadline(Clock::time_point t);
  void armTimer();
  void onTimer();
  void acquireBuffers();
  void releaseBuffers();
  std::size_t buffered() const { return end_ - start_; }

  Server& server_;
  Worker& worker_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  bool expired_ = false;      // the deadline passed; no further wait may start
  bool readingIdle_ = false;  // waiting for the next request with a read into the buffer
  bool parked_ = false;       // that read was cancelled to give the buffers back
  Clock::time_point idleSince_;
  bool closed_ = false;
  std::atomic<std::uint64_t> stateWord_{0};

  std::unique_ptr<ConnBuffers> b_;
  std::size_t start_ = 0;  // unread bytes are b_->read[start_, end_)
  std::size_t end_ = 0;

  Body body_;
  bool expectContinue_ = false;
  bool halfClose_ = false;  // close with a half-close and a wait: a body was left unread
};

}  // namespace lib::http
