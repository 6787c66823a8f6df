// One accepted connection and the task that serves its requests one after another.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>

#include "lib/check/check.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/reply_framing.h"
#include "lib/http/server/conn_buffers.h"
#include "lib/http/server/conn_host.h"
#include "lib/http/server/conn_phase.h"
#include "lib/http/server/counters.h"
#include "lib/http/server/loop/deadlines.h"
#include "lib/http/server/loop/io.h"
#include "lib/http/server/loop/loop.h"
#include "lib/http/server/loop/task.h"

namespace lib::http {

// A connection goes through its phases in order for each request; each phase is a function of
// its own in conn.cpp:
//
//   read head -> handle -> write reply -> (end | idle -> (read head | parked -> read head))
//
// While it reads a head, handles it and writes the reply, it runs as a task (a coroutine) on
// its worker, with buffers lent by the worker. Kept for a next request, it waits with that task
// for a short while (idle); after that, or when the worker has many waiting, it parks: the task
// ends and gives its buffers back, and a plain wait for input holds the connection until the
// next request's first bytes start a new task. The few bytes of a next request that has only
// begun are kept in the connection itself, so a parked connection holds no buffers, whatever
// its last read was.
//
// It knows its host (conn_host.h) and nothing of the worker or the server: the host lends it
// what it uses, owns it in its record, and frees it once it has closed.
class Conn final : private Deadlines::Entry {
 public:
  using Clock = std::chrono::steady_clock;
  // A kept connection waits this long with its task for its next request before it parks.
  static constexpr std::chrono::seconds kParkAfter{2};
  // The first bytes of a next request it waits for before the head's deadline starts.
  static constexpr std::size_t kNextRequestStartBytes = 4;

  // Made, served and ended on its host's loop thread; record is its host's record of it.
  Conn(ConnHost& host, ConnRecord& record, net::NativeSocket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts serving; the first head's deadline runs from now.
  void Start();
  // Drops the task or the wait that holds the connection while its host's loop ends: the
  // connection closes.
  void Drop() noexcept;

 private:
  using Phase = ConnPhase;
  // What the handle phase has made.
  struct Reply {
    bool readBody = false;    // the rest of the request body is to be read first
    bool closeAfter = false;  // the connection ends after the reply
    bool failed = false;      // the handler failed: only what had gone on is written
  };
  // Where the idle phase goes.
  enum class Idle : std::uint8_t {
    kWait,         // wait for input with the task
    kNextRequest,  // the next request's first bytes are here: read its head
    kLeave,        // the task ends: the connection parked, or is to close
  };

  // Held by the running task: counts it, and closes the connection on the task's every way out
  // but a park.
  struct TaskHold {
    explicit TaskHold(Conn& c);
    ~TaskHold();
    TaskHold(const TaskHold&) = delete;
    TaskHold& operator=(const TaskHold&) = delete;
    Conn& conn;
  };

  // Moves to phase, giving back what the last one held and counting the parked. Inline: the
  // phase is known where it is called, and most of this folds away.
  void enter(Phase phase) {
    if (phase == phase_) return;
    CheckPhaseFollows(phase_, phase);
    if (phase_ == Phase::kIdle) host_.ReturnHotIdleSlot();
    if (phase_ == Phase::kParked) Counters::Sub(counters().parked);
    if (phase == Phase::kParked) Counters::Add(counters().parked);
    phase_ = phase;
  }
  // Every entry from the loop or the host checks it runs on the host's loop thread.
  void checkThread() const {
    SERVICE_CHECK(host_.loop().OnLoopThread(), "a connection is touched on its loop's thread only");
  }
  void spawn();

  // The phases, in order; serve runs them, and the waits they need. Each plain function does
  // what needs no waiting; a task stands in only where the network must be waited for.
  Task<void> serve();
  HeadResult startHead(HeadInput& in);
  Task<HeadResult> readMoreHead(HeadInput in);
  void endHead(const HeadResult& head);
  Task<void> answerHeadError(HeadError error);
  Reply handle();
  Reply afterBody(const Reply& before, BodyDrop::Status body);
  bool writeNow(std::string_view& bytes);
  Task<bool> writeRest(std::string_view bytes);
  Task<void> linger();
  Idle startIdle(Clock::time_point idleUntil);
  Idle idleWaitEnded(Io waited, Clock::time_point idleUntil);
  void park(Clock::time_point idleUntil);
  void waitParked();
  static void onParkedInput(void* self, Io waited);
  void parkedInput(Io waited);

  // Within them.
  bool runHandler();
  Reply framed(BodyFate body, bool failed);
  Framing frame(BodyFate body);
  void dropBuffered();
  Task<BodyDrop::Status> dropBody();
  void logFailure(std::string_view what);

  // Reading: one call, and the wait for it.
  Io receive();
  Task<Io> read();
  void keepEarlyBytes();
  void restoreEarlyBytes();

  // Deadlines, buffers and the end.
  void OnDeadline(Deadlines::Kind kind) override;
  void setDeadline(Deadlines::Kind kind, Clock::time_point at);
  void clearDeadline();
  void startHeadDeadline();
  void acquireBuffers();
  void releaseBuffers();
  void close(CloseReason reason) noexcept;
  std::size_t buffered() const { return b_ ? b_->read.UnreadSize() : 0; }
  // Bytes of the peer's may be waiting: some are buffered, or the last read filled its room.
  bool inputPending() const { return buffered() > 0 || lastReadFilled_; }
  Counters& counters() { return host_.counters(); }

  ConnHost& host_;
  ConnRecord& record_;
  Loop::Socket socket_;
  Phase phase_ = Phase::kReadHead;
  // Touched on the worker's thread only, so they may share bytes.
  bool expired_ : 1 = false;         // a deadline passed; no further wait may start
  bool parkAsked_ : 1 = false;       // the short wait for the next request is over: park
  bool peerEnded_ : 1 = false;       // a read saw the end of the peer's input, or failed
  bool lastReadFilled_ : 1 = false;  // the last read filled all the room it was given
  bool noDelay_ : 1 = false;         // small segments are no longer held back
  bool afterPost_ : 1 = false;       // the last request was a POST
  bool firstRequest_ : 1 = true;     // no head has been read yet
  CloseReason closeReason_ = CloseReason::kFailed;  // why it closes, if it closes now
  // The first bytes of a next request, kept while the connection waits without buffers.
  std::uint8_t earlyBytes_ = 0;
  char early_[kNextRequestStartBytes - 1] = {};

  std::unique_ptr<ConnBuffers> b_;  // held while busy, given back while idle
  std::coroutine_handle<> task_;    // the running task's frame, if any
};

}  // namespace lib::http
