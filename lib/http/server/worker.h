// A worker thread: its event loop (on Windows, its io_context) that accepts and serves its share
// of the connections, the set of those connections, their deadlines, and the pool of buffers
// they borrow while busy.
#pragma once

#if defined(_WIN32)
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#endif

#include <atomic>
#include <coroutine>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/proto/body_drop.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/read_buffer.h"
#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"
#include "lib/http/server/conn_socket.h"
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
  Expectation expectation = Expectation::kNone;
};

class Worker final : private Deadlines::Entry {
 public:
  // Its connections' heads grow within headMemory, which outlives it. On POSIX it waits in
  // loop, or in an epoll loop of its own when none is given.
#if defined(_WIN32)
  Worker(Server& server, GrowthBudget& headMemory);
#else
  Worker(Server& server, GrowthBudget& headMemory, std::unique_ptr<Loop> loop = nullptr);
#endif
  // Stops the context and joins the thread (tests; the process itself exits without this).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Server& server() const {
    return server_;
  }
#if defined(_WIN32)
  asio::io_context& context() {
    return ctx_;
  }
#endif
#if defined(_WIN32)
  Deadlines& deadlines() {
    return deadlines_;
  }
  Deadlines::Clock::time_point Now() const {
    return Deadlines::Clock::now();
  }
#else
  Deadlines& deadlines() {
    return loop_->deadlines();
  }
  Loop& loop() {
    return *loop_;
  }
  // The time as the worker's loop sees it.
  Deadlines::Clock::time_point Now() const {
    return loop_->Now();
  }
#endif
  // The errno of a failure to make the worker's event loop, or 0.
  int error() const;

  // Runs the worker's loop on a new thread until the worker is destroyed.
  void Start();
  // Serves a new connection here; on the worker's thread. Without memory for it, the
  // connection is dropped (its socket closes) and serving goes on.
  void Adopt(AcceptedSocket socket);
  // Runs f on the worker's thread; from any thread. May throw std::bad_alloc.
  template <class F>
  void Post(F&& f) {
#if defined(_WIN32)
    asio::post(ctx_, std::forward<F>(f));
#else
    loop_->Post(std::forward<F>(f));
#endif
  }

  // Lets the other connections of this worker have their turn before the awaiting task goes
  // on: `co_await worker.AfterOthers()`.
  auto AfterOthers() {
    return TurnAwaiter{*this};
  }

  // Lends a set of buffers; only from this worker's thread.
  std::unique_ptr<ConnBuffers> Acquire();
  // Takes buffers back, keeping a bounded number for reuse; only from this worker's thread.
  // Never throws, so a connection can give its buffers back on every way out.
  void Release(std::unique_ptr<ConnBuffers> b) noexcept;

  // A kept connection that was just busy may wait for its next request with its task (its
  // coroutine frame) kept; the number doing so at once is bounded, so a crowd of idle
  // connections holds no tasks. True when the caller may; it must call ReturnHotIdleSlot when
  // its wait ends.
  bool TakeHotIdleSlot();
  void ReturnHotIdleSlot() {
    --hotIdle_;
  }

  // A connection starts and ends being served here; only from this worker's thread. When a
  // burst of connections is over, the memory they freed goes back to the operating system.
  void ConnStarted();
  void ConnEnded() noexcept;
  // The connections served here now; any thread.
  std::size_t openConns() const {
    return conns_.load(std::memory_order_relaxed);
  }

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
#if defined(_WIN32)
  struct TurnAwaiter {
    Worker& worker;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
      asio::post(worker.ctx_, [task] { task.resume(); });
    }
    void await_resume() noexcept {}
  };
#else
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
#endif

  void releaseAfterBurst();
  void OnDeadline(Deadlines::Kind kind) override;
  void dropWaits();
  static Conn* nextOf(Conn* c);

  Server& server_;
  GrowthBudget& headMemory_;
  // Declared before the loop: connections still alive when the worker goes give buffers back,
  // leave the set and the loop, and clear their deadlines.
  std::mutex setMu_;
  Conn* set_ = nullptr;  // a list through Conn::prev/next
#if defined(_WIN32)
  // The deadlines' alarm: a timer on the worker's io_context.
  struct TimerAlarm final : Deadlines::Alarm {
    explicit TimerAlarm(Worker& w) : worker(w) {}
    void ArmFor(Deadlines::Clock::time_point at) override;
    Worker& worker;
  };
  TimerAlarm alarm_{*this};
  Deadlines deadlines_{&alarm_};
#else
  std::unique_ptr<Loop> loop_;  // its deadlines are the connections'
#endif
  std::vector<std::unique_ptr<ConnBuffers>> free_;
  std::size_t hotIdle_ = 0;
  std::atomic<std::size_t> conns_{0};  // connections served here now; written here only
  std::size_t peakConns_ = 0;          // the most at once since memory was last given back
  bool releasePending_ = false;
  bool ending_ = false;  // the loop has ended: what is left is being dropped
#if defined(_WIN32)
  asio::io_context ctx_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      deadlineTimer_{ctx_};
#endif
  std::thread thread_;
};

}  // namespace lib::http
