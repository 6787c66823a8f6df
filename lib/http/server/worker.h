// A worker thread: its loop, in which it accepts and serves its share of the connections; the
// host that lends those connections what they use and keeps their records; and the
// connections themselves, which the worker owns, each in one allocation with its record.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "lib/http/proto/read_buffer.h"
#include "lib/http/server/conn_host.h"
#include "lib/http/server/loop/loop.h"
#include "lib/net/socket.h"

namespace lib::http {

class Worker final {
 public:
  // Serves connections as options say, stopping with the server's flag stopping; their heads
  // grow within headMemory. Both outlive it. It waits in loop, or in the loop of the build
  // (MakeLoop) when none is given.
  Worker(const ConnOptions& options, const std::atomic<bool>& stopping, GrowthBudget& headMemory,
         std::unique_ptr<Loop> loop = nullptr);
  // Stops the loop, joins the thread and drops what connections are left (tests; the process
  // itself exits without this).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Loop& loop() { return *loop_; }
  ConnHost& host() { return host_; }
  const ConnHost& host() const { return host_; }
  // The errno of a failure to make the worker's loop, or 0.
  Outcome startup() const { return loop_->startup(); }

  // Runs the worker's loop on a new thread until the worker is destroyed. May throw
  // std::system_error when no thread can be made.
  void Start();
  // Serves a new connection here; on the worker's thread. Without memory for it, the socket
  // closes and serving goes on.
  void Adopt(net::NativeSocket socket);
  // Hands a new connection to this worker from another thread; it is counted as this worker's
  // until it is adopted (or dropped, without memory to hand it over).
  void HandOver(net::NativeSocket socket);
  // Connections handed over and not adopted yet; any thread.
  std::size_t incoming() const { return incoming_.load(std::memory_order_relaxed); }
  // Open connections; any thread.
  std::size_t openConns() const { return host_.openConns(); }
  // Runs f on the worker's thread; from any thread. May throw std::bad_alloc.
  template <class F>
  void Post(F&& f) {
    loop_->Post(std::forward<F>(f));
  }

 private:
  struct Held;  // a connection and its record, in one allocation
  static void free(ConnRecord* record) noexcept;
  // Drops the task or the wait that holds each connection left, once the loop has ended: they
  // close and go.
  void dropAll() noexcept;

  // Declared before the host: the connections' sockets and deadlines are the loop's.
  std::unique_ptr<Loop> loop_;
  ConnHost host_;
  std::atomic<std::size_t> incoming_{0};
  std::thread thread_;
};

}  // namespace lib::http
