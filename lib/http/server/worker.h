// A worker thread: one io_context that serves its share of the connections, and the pool of
// buffers those connections borrow while they are busy.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/read_buffer.h"
#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"

namespace lib::http {

// What a connection needs only while it reads a head or serves a request.
struct ConnBuffers {
  ReadBuffer read{kConnBufferBytes};
  std::string write;
  Request req;
  ResponseWriter w;
  HeadScan scan;
};

class Worker {
 public:
  Worker();
  // Stops the context and joins the thread (tests; the process itself exits without this).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return ctx_; }

  // Runs the io_context on a new thread until the worker is destroyed.
  void Start();

  // Lends a set of buffers; only from this worker's thread.
  std::unique_ptr<ConnBuffers> Acquire();
  // Takes buffers back, keeping a bounded number for reuse; only from this worker's thread.
  // Never throws, so a connection can give its buffers back on every way out.
  void Release(std::unique_ptr<ConnBuffers> b) noexcept;

  // A kept connection that was just busy may wait for its next request with a read into its
  // buffers; the number doing so at once is bounded, so a crowd of idle connections costs no
  // buffers. True when the caller may; it must call ReturnHotIdleSlot when its wait ends.
  bool TakeHotIdleSlot();
  void ReturnHotIdleSlot() { --hotIdle_; }

  // A connection starts and ends being served here; only from this worker's thread. When a
  // burst of connections is over, the memory they freed goes back to the operating system.
  void ConnStarted();
  void ConnEnded() noexcept;

 private:
  void releaseAfterBurst();

  // Declared before ctx_: connections still alive when ctx_ is destroyed give buffers back.
  std::vector<std::unique_ptr<ConnBuffers>> free_;
  std::size_t hotIdle_ = 0;
  std::size_t conns_ = 0;      // connections served here now
  std::size_t peakConns_ = 0;  // the most at once since memory was last given back
  bool releasePending_ = false;
  asio::io_context ctx_;
  asio::steady_timer releaseTimer_{ctx_};
  std::thread thread_;
};

}  // namespace lib::http
