// A worker thread: its loop, in which it accepts and serves its share of the connections, the
// set of those connections, their deadlines, and the pool of buffers they borrow while busy.
#pragma once

#include <atomic>
#include <coroutine>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/proto/body_drop.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/read_buffer.h"
#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"
#include "lib/http/server/counters.h"
#include "lib/http/server/deadlines.h"
#include "lib/http/server/loop/loop.h"

namespace lib::http {

class Conn;
class Server;

// What a connection needs only while it reads a head or serves a request.
struct ConnBuffers {
  explicit ConnBuffers(GrowthBudget& headMemory) : read(kConnBufferBytes, &headMemory) {}

  ReadBuffer read;
  std::string write;
  Request req;
  ResponseWriter w;
  HeadScan scan;
  BodyDrop body;  // the request's unread body
  // What the reply needs of the request, taken out of it when its head was read: req's views
  // may see the body's bytes once the connection has waited for them.
  RequestFacts facts;
  Deadlines::Clock::time_point headDone;  // when the request's head was complete
};

class Worker final : private Deadlines::Entry {
 public:
  // Its connections' heads grow within headMemory, which outlives it. It waits in loop, or in
  // the loop of the build (MakeLoop) when none is given.
  Worker(Server& server, GrowthBudget& headMemory, std::unique_ptr<Loop> loop = nullptr);
  // Stops the loop and joins the thread (tests; the process itself exits without this).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Server& server() const { return server_; }
  Loop& loop() { return *loop_; }
  Deadlines& deadlines() { return loop_->deadlines(); }
  // The time as the worker's loop sees it.
  Deadlines::Clock::time_point Now() const { return loop_->Now(); }
  // The errno of a failure to make the worker's loop, or 0.
  int error() const { return loop_->error(); }

  // Runs the worker's loop on a new thread until the worker is destroyed.
  void Start();
  // Serves a new connection here; on the worker's thread. Without memory for it, the
  // connection is dropped (its socket closes) and serving goes on.
  void Adopt(net::NativeSocket socket);
  // Hands a new connection to this worker from another thread; it is counted as this worker's
  // until it is adopted (or dropped, without memory to hand it over).
  void HandOver(net::NativeSocket socket);
  // Connections handed over and not adopted yet; any thread.
  std::size_t incoming() const { return incoming_.load(std::memory_order_relaxed); }
  // Runs f on the worker's thread; from any thread. May throw std::bad_alloc.
  template <class F>
  void Post(F&& f) {
    loop_->Post(std::forward<F>(f));
  }

  // Lets the other connections of this worker have their turn before the awaiting task goes
  // on: `co_await worker.AfterOthers()`.
  auto AfterOthers() { return TurnAwaiter{*this}; }

  // Lends a set of buffers; only from this worker's thread.
  std::unique_ptr<ConnBuffers> Acquire();
  // Takes buffers back, keeping a bounded number for reuse; only from this worker's thread.
  // Never throws, so a connection can give its buffers back on every way out.
  void Release(std::unique_ptr<ConnBuffers> b) noexcept;

  // A kept connection that was just busy may wait for its next request with its task (its
  // coroutine frame) kept; the number doing so at once is bounded (the server's
  // waitingTasksPerWorker), so a crowd of idle connections holds no tasks. True when the caller
  // may; it must call ReturnHotIdleSlot when its wait ends.
  bool TakeHotIdleSlot();
  void ReturnHotIdleSlot() { --hotIdle_; }

  // A connection starts and ends being served here; only from this worker's thread. When a
  // burst of connections is over, the memory they freed goes back to the operating system.
  void ConnStarted();
  void ConnEnded() noexcept;
  // The connections served here now; any thread.
  std::size_t openConns() const { return Counters::Read(counters_.open); }
  // What this worker counted; written on its thread only, read from any.
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

  // The connections served here, for a stop to walk: entering and leaving take a lock that
  // only the stop contends for. Any thread.
  void Track(Conn* c);
  void Untrack(Conn* c) noexcept;
  // Calls f on each connection in the set, under its lock; f may Untrack the one it is given
  // (through UntrackLocked).
  template <class F>
  void ForEachConn(F f) {
    std::lock_guard lock(setMu_);
    for (Conn* c = set_; c != nullptr;) {
      Conn* next = nextOf(c);
      f(c);
      c = next;
    }
  }
  // Untrack for the caller of ForEachConn, which holds the lock.
  void UntrackLocked(Conn* c) noexcept;

 private:
  // Queued at the end of the loop's ready list, so it runs after what is ready now.
  struct TurnAwaiter final : Loop::Source {
    explicit TurnAwaiter(Worker& w) : worker(w) {}
    TurnAwaiter(const TurnAwaiter&) = delete;
    ~TurnAwaiter() { worker.loop_->Unqueue(*this); }
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> t) {
      task = t;
      worker.loop_->Queue(*this);
    }
    void await_resume() noexcept {}
    void OnReady() override { task.resume(); }

    Worker& worker;
    std::coroutine_handle<> task;
  };

  void releaseAfterBurst();
  void OnDeadline(Deadlines::Kind kind) override;
  void dropWaits();
  static Conn* nextOf(Conn* c);

  Server& server_;
  GrowthBudget& headMemory_;
  // Declared before the loop: connections still alive when the worker goes give buffers back,
  // leave the set and the loop, and clear their deadlines.
  std::mutex setMu_;
  Conn* set_ = nullptr;         // a list through Conn::prev/next
  std::unique_ptr<Loop> loop_;  // its deadlines are the connections'
  std::vector<std::unique_ptr<ConnBuffers>> free_;
  std::size_t hotIdle_ = 0;
  Counters counters_;
  std::atomic<std::size_t> incoming_{0};
  std::size_t peakConns_ = 0;  // the most at once since memory was last given back
  bool releasePending_ = false;
  bool ending_ = false;  // the loop has ended: what is left is being dropped
  std::thread thread_;
};

}  // namespace lib::http
