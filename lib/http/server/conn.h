// One accepted connection and the task that serves its requests one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/response_writer.h"
#include "lib/http/server/deadlines.h"
#include "lib/http/server/loop/io.h"
#include "lib/http/server/loop/task.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"

namespace lib::http {

// While it reads or answers a request, a connection runs as a task (a coroutine) on its
// worker. Between requests it waits with that task for a short while; after that, or when
// the worker has many waiting, it parks: the task ends and gives its buffers back, and a plain
// wait for input holds the connection until its next request starts a new task.
class Conn final : public std::enable_shared_from_this<Conn>,
                   private HeadObserver,
                   private Deadlines::Entry {
 public:
  using Clock = std::chrono::steady_clock;

  // Made, served and ended on the worker's thread.
  Conn(Worker& worker, net::NativeSocket socket);
  ~Conn();

  // Starts serving c on its worker's thread; the first head's deadline runs from now.
  static void Start(const std::shared_ptr<Conn>& c);
  // Drops the task or the wait that holds the connection while its worker's loop ends: the
  // connection closes, and goes once nothing else holds it.
  void Drop() noexcept;

  // The state and the whole second of its last change, read together.
  ConnectionState state() const { return static_cast<ConnectionState>(stateWord_.load() & 0xff); }
  std::int64_t stateSince() const { return static_cast<std::int64_t>(stateWord_.load() >> 8); }
  void SetState(ConnectionState s);

  // Ends both directions at the socket level; safe from another thread while the connection
  // is in its worker's set (the socket is closed only after it left the set).
  void ShutdownSocket();

 private:
  Task<void> serve(std::shared_ptr<Conn> self, bool resumed);
  void spawn(bool resumed);
  HeadResult parseHead(const HeadInput& in);
  Task<HeadResult> readMoreHead(HeadInput in);
  Task<void> answerHeadError(HeadError error);
  bool writeNow(std::string_view& bytes);
  Task<BodyDrop::Status> dropBody();
  void dropBuffered();
  Task<IoResult> readSome(std::span<char> room);
  Task<bool> writeAll(std::string_view bytes);
  bool endIdleWait(Io waited, Clock::time_point idleUntil, bool parkFirst);
  IoResult readNow(std::span<char> room);
  bool readNextStartNow();
  Task<bool> readNextStart();
  void park();
  void waitParked();
  static void onParkedInput(void* self, Io waited);
  void parkedInput(Io waited);
  enum class Arrival { kBytes, kNothing, kEnded };
  Arrival readArrived();
  Task<void> end(Ending ending);
  bool serveHandler();
  void logFailure(std::string_view what);
  void close() noexcept;

  void BeforeHead(ResponseWriter& w) override;
  void SettleBodyNow(ResponseWriter& w) override;
  void OnDeadline(Deadlines::Kind kind) override;

  void setDeadline(Deadlines::Kind kind, Clock::time_point at);
  void clearDeadline();
  void acquireBuffers();
  void releaseBuffers();
  std::size_t buffered() const { return b_ ? b_->read.UnreadSize() : 0; }
  // Bytes of the peer's may be waiting: some are buffered, or the last read filled its room.
  bool inputPending() const { return buffered() > 0 || lastReadFilled_; }

  Server& server() const { return worker_.server(); }

  Worker& worker_;
  Loop::Socket socket_;
  // Touched on the worker's thread only, so they may share bytes.
  bool expired_ : 1 = false;         // the deadline passed; no further wait may start
  bool parkAsked_ : 1 = false;       // the short wait for the next request is over: park
  bool parked_ : 1 = false;          // the task has ended; a plain wait holds the connection
  bool peerEnded_ : 1 = false;       // a read saw the end of the peer's input, or failed
  bool lastReadFilled_ : 1 = false;  // the last read filled all the room it was given
  bool noDelay_ : 1 = false;         // small segments are no longer held back
  bool afterPost_ : 1 = false;       // the last request was a POST
  bool closed_ : 1 = false;
  bool firstRequest_ : 1 = true;  // no head has been read yet

 public:
  // Links of the worker's connection set, guarded by its lock (next to the flags above, so an
  // idle connection takes a smaller block). Apart from them: the stop's thread writes these.
  bool tracked = false;
  bool stopClosed = false;  // the stop shut its socket down
  Conn* prev = nullptr;
  Conn* next = nullptr;

 private:
  std::atomic<std::uint64_t> stateWord_{0};

  std::unique_ptr<ConnBuffers> b_;    // held while busy, given back while idle
  std::coroutine_handle<> task_;      // the running task's frame, if any
  std::shared_ptr<Conn> parkedSelf_;  // held by the parked wait
};

}  // namespace lib::http
