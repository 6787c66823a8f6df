// What a connection uses of the worker that serves it, and nothing more: the loop it waits in
// (with the loop's deadlines and clock), the pool of buffers, the slots of kept connections
// that wait with their task, the counters, the options, the stop flag and the handler. The
// host keeps the set of its connections' records, which the stop reads and shuts from its own
// thread without touching a connection; the worker owns the connections in those records, and
// the host frees each, through the worker, once it has closed: one owner, and one close.
//
// A connection and its host meet on the host's loop thread only; ShutIdle, openConns and the
// counters may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/http/proto/handler.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/read_buffer.h"
#include "lib/http/server/conn_buffers.h"
#include "lib/http/server/counters.h"
#include "lib/http/server/loop/deadlines.h"
#include "lib/http/server/loop/loop.h"
#include "lib/net/socket.h"

namespace lib::http {

// How the connections of a host are served; fixed for the host's life.
struct ConnOptions {
  RequestHandler* handler = nullptr;
  std::chrono::milliseconds headTimeout{5000};                   // for each request head
  std::chrono::milliseconds idleTimeout = kIdleTimeout;          // for the next request
  std::chrono::milliseconds stallTimeout = kStallTimeout;        // for a reader of a reply
  std::chrono::milliseconds bodyDropTimeout = kBodyDropTimeout;  // for an unread body
  // Kept connections that may wait for their next request with their task at once.
  std::size_t waitingTasks = 256;
};

// Connection states, kept with the whole second of their last change in one atomic word.
enum class ConnectionState : std::uint8_t { kNew = 1, kActive, kIdle, kClosed };

// One connection as its host keeps it. The connection writes its state here; the stop reads
// it and shuts the socket, under the host's lock, while the record is in the host's set.
class ConnRecord {
 public:
  explicit ConnRecord(net::NativeSocket fd) : fd_(fd) {}
  ConnRecord(const ConnRecord&) = delete;
  ConnRecord& operator=(const ConnRecord&) = delete;

  // The state and the whole second of its last change, read and written together.
  ConnectionState state() const {
    return static_cast<ConnectionState>(stateWord_.load(std::memory_order_acquire) & 0xff);
  }
  std::int64_t stateSince() const {
    return static_cast<std::int64_t>(stateWord_.load(std::memory_order_acquire) >> 8);
  }
  void SetState(ConnectionState s);

  // The stop ends both directions of the socket, once; the connection then sees the end of
  // its input (or a failure) and closes. Under the host's lock, from the stop's thread.
  void ShutByStop(Loop& loop);
  bool shutByStop() const { return shutByStop_; }

 private:
  friend class ConnHost;
  std::atomic<std::uint64_t> stateWord_{0};
  const net::NativeSocket fd_;
  bool shutByStop_ = false;
  bool inSet_ = false;
  ConnRecord* prev_ = nullptr;  // the host's set, under its lock
  ConnRecord* next_ = nullptr;
};

class ConnHost final : private Deadlines::Entry {
 public:
  using Clock = Deadlines::Clock;
  // How the owner of the connections frees one, with its record, once it has ended.
  using FreeRecord = void (*)(ConnRecord* record) noexcept;

  // Serves connections in loop (which outlives the host); stopping is the server's stop flag,
  // headMemory what request heads may grow into (both outlive the host too); free is how the
  // owner frees a connection.
  ConnHost(Loop& loop, const ConnOptions& options, const std::atomic<bool>& stopping,
           GrowthBudget& headMemory, FreeRecord free);
  // Frees the connections that have ended; none may be open any more.
  ~ConnHost();
  ConnHost(const ConnHost&) = delete;
  ConnHost& operator=(const ConnHost&) = delete;

  // A new connection's record enters the set; on the loop's thread.
  void Enter(ConnRecord& record);
  // One open connection's record, or null; for an owner that drops them all once the loop has
  // ended (and frees them with FreeEnded, as the loop no longer does).
  ConnRecord* AnyOpen();
  // Frees the connections that have ended; on the loop's thread, outside any call of theirs.
  void FreeEnded() noexcept;

  // What a connection uses, on the loop's thread.
  Loop& loop() { return loop_; }
  Deadlines& deadlines() { return loop_.deadlines(); }
  Clock::time_point Now() const { return loop_.Now(); }
  const ConnOptions& options() const { return options_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  RequestHandler& handler() const { return *options_.handler; }
  Counters& counters() { return counters_; }
  BufferPool& buffers() { return buffers_; }
  // Takes a connection's buffers back into the pool (see ReleaseLongHeadsSoon).
  void ReturnBuffers(std::unique_ptr<ConnBuffers> b) noexcept {
    buffers_.Release(std::move(b));
    ReleaseLongHeadsSoon();
  }
  // After a buffer gave a long head's growth back: the memory goes back to the system a
  // second after the last such head (as after a burst). Cheap when none was.
  void ReleaseLongHeadsSoon() noexcept;
  // A kept connection that was just busy may wait for its next request with its task (its
  // coroutine frame) kept; the number doing so at once is bounded (waitingTasks), so a crowd of
  // idle connections holds no tasks. True when the caller may; it then calls ReturnHotIdleSlot
  // when its wait ends.
  bool TakeHotIdleSlot();
  void ReturnHotIdleSlot() { --hotIdle_; }
  // Lets the other connections of the loop have their turn before the awaiting task goes on:
  // `co_await host.AfterOthers()`.
  auto AfterOthers() { return TurnAwaiter{loop_}; }
  // The connection of record has closed, its socket too: it leaves the set, and goes once
  // the call that closed it is over.
  void Ended(ConnRecord& record) noexcept;

  // Any thread.
  // The stop's pass: shuts every idle connection, counting a new one as idle once its accept is
  // more than newIdleSeconds back (at now, a Unix second); true when none was busy.
  bool ShutIdle(std::int64_t now, std::int64_t newIdleSeconds);
  std::size_t openConns() const { return Counters::Read(counters_.open); }
  const Counters& counters() const { return counters_; }

 private:
  // Queued at the end of the loop's ready list, so it runs after what is ready now.
  struct TurnAwaiter final : Loop::Source {
    explicit TurnAwaiter(Loop& l) : loop(l) {}
    TurnAwaiter(const TurnAwaiter&) = delete;
    ~TurnAwaiter() { loop.Unqueue(*this); }
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> t) {
      task = t;
      loop.Queue(*this);
    }
    void await_resume() noexcept {}
    void OnReady() override { task.resume(); }

    Loop& loop;
    std::coroutine_handle<> task;
  };
  // Frees the connections that have ended, at the end of the loop's pass: after the calls that
  // closed them are over.
  struct Reaper final : Loop::Source {
    explicit Reaper(ConnHost& h) : host(h) {}
    void OnReady() override { host.FreeEnded(); }
    ConnHost& host;
  };
  void OnDeadline(Deadlines::Kind kind) override;
  void releaseAfterBurst();

  Loop& loop_;
  const ConnOptions options_;
  const std::atomic<bool>& stopping_;
  const FreeRecord free_;
  Counters counters_;
  BufferPool buffers_;
  std::size_t hotIdle_ = 0;
  // The set: the records of the open connections. Entering and leaving take a lock that only
  // the stop contends for.
  mutable std::mutex setMu_;
  ConnRecord* set_ = nullptr;
  ConnRecord* ended_ = nullptr;  // closed, to be freed by the reaper: a list through next_
  Reaper reaper_{*this};
  std::size_t peakConns_ = 0;  // the most at once since memory was last given back
  bool releasePending_ = false;
  bool dropping_ = false;  // the loop has ended: what is left is being dropped
};

}  // namespace lib::http
