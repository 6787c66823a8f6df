// A worker's loop: the one way its connections wait. A backend (epoll on Linux, a script in
// tests) says what is ready and does the socket calls; what is common is here: the facts kept
// of each socket, the one wait a socket may have, the ready list, the deadlines, work posted
// from other threads, and the pass that runs them in order (Run).
//
// The facts a wait sees, kept per socket by the loop from what the backend reports:
//   readable    bytes may be there; a read that finds fewer than it asked for clears it
//   writable    room may be there; a write that moves fewer than it offered clears it
//   inputEnded  the peer ended its input, or the socket failed; sticky once seen, so that any
//               wait for input that starts after it ends at once, whatever reads came between
// A wait for input ends when readable or inputEnded holds, a wait for room when writable does;
// either ends with kCancelled when its owner cancels it or closes the socket. It ends on a pass
// of the loop, never inside the call that starts it.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/check/check.h"
#include "lib/http/server/loop/deadlines.h"
#include "lib/http/server/loop/io.h"
#include "lib/net/socket.h"
#include "lib/net/sys_error.h"
#include "lib/outcome/outcome.h"

namespace lib::http {

enum class WaitFor : std::uint8_t { kInput, kRoom };

// What a wait without a task calls when it ends: kDone when what it waited for may be there,
// kCancelled when its owner ended it.
using Wake = void (*)(void* ctx, Io outcome);

class Loop {
 public:
  using Clock = Deadlines::Clock;

  // Something the loop calls on its thread once it is ready: a socket whose wait can end, an
  // accept loop, a task that lets the others go first.
  class Source {
   public:
    bool readable : 1 = false;
    bool writable : 1 = false;
    bool inputEnded : 1 = false;
    bool inputReady() const { return readable || inputEnded; }

   protected:
    ~Source() = default;
    // Called from the ready list; it may free this source.
    virtual void OnReady() = 0;
    // The directions the owner waits for: an event for one of them queues the source.
    bool wantRead : 1 = false;
    bool wantWrite : 1 = false;

   private:
    friend class Loop;
    bool queued_ : 1 = false;
    bool atPassEnd_ : 1 = false;    // queued for the pass's end, not on the ready list
    bool roomWatched_ : 1 = false;  // the backend was asked for room events (see Watch)
    Source* prevReady_ = nullptr;
    Source* nextReady_ = nullptr;
  };

  class Socket;

  Loop() = default;
  virtual ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Why the loop could not be made, or success.
  virtual Outcome startup() const { return {}; }
  // The time as this loop sees it; deadlines are set and fired by it.
  virtual Clock::time_point Now() const { return Clock::now(); }
  Deadlines& deadlines() { return deadlines_; }

  // Puts s at the end of the ready list, once; only on the loop's thread.
  void Queue(Source& s);
  // Has s called at the end of this pass, once, after every call of the ready list: when no
  // call of those is under way any more. Only on the loop's thread.
  void QueueAtPassEnd(Source& s);
  // Takes s off the ready list, or the list of the pass's end, as it goes.
  void Unqueue(Source& s) noexcept;

  // Runs passes until Stop.
  void Run();
  // One pass: its phases, in order, are in the definition.
  void RunPass();
  // Runs f on the loop's thread, from any thread. May throw std::bad_alloc.
  void Post(std::function<void()> f);
  // Ends Run; from any thread.
  void Stop();
  // True on the thread that runs the loop's passes, and anywhere before the first pass or once
  // Run has returned (to a thread that waited for it).
  bool OnLoopThread() const {
    const std::thread::id runner = runner_.load(std::memory_order_relaxed);
    return runner == std::thread::id() || runner == std::this_thread::get_id();
  }

  // Whether every worker accepts on a descriptor of its own of the listening socket; else one
  // accept loop hands the connections to the workers.
  virtual bool SharesListener() const { return true; }

  // Whether the backend tells a registered socket's source of input whether or not a wait asks
  // for it (epoll's registration for input): a source that has been read empty since it last
  // heard of input is then known to be empty, and a read of it would only find nothing.
  virtual bool TellsOfInputUnasked() const { return false; }

  // Whether the backend tells of a listening socket at every wait while a connection is
  // pending (epoll's level-triggered registration), not only when one arrives: an accept loop
  // then takes one connection per event and never looks for one that is not there; and it
  // takes the socket out of the loop while it pauses, or every wait would end at once.
  virtual bool RepeatsListenerReadiness() const { return false; }

  // What the backend does with a socket, by its descriptor.
  // Registers fd for s. A listening socket is registered as one: with epoll, so that a new
  // connection wakes one of the loops that wait on it, not all, and level-triggered (see
  // RepeatsListenerReadiness).
  virtual Outcome Register(net::NativeSocket fd, Source& s, bool listening) = 0;
  // Takes fd out of the loop before it closes, for a socket that has other descriptors.
  virtual void Unregister(net::NativeSocket fd) = 0;
  // Asks for an event once fd may be ready for what: called when a wait finds its fact unset.
  // A backend whose registrations report both directions for good needs nothing more.
  virtual void Watch(Source&, net::NativeSocket, WaitFor) {}
  // For a backend that asks for room events only once a socket needs them: whether it has.
  static bool RoomWatched(const Source& s) { return s.roomWatched_; }
  static void MarkRoomWatched(Source& s) { s.roomWatched_ = true; }
  // The socket calls, the same for every backend on real sockets (lib/net); the scripted
  // backend of the tests makes them up.
  virtual IoResult Receive(net::NativeSocket fd, std::span<char> room);
  virtual IoResult Send(net::NativeSocket fd, std::string_view bytes);
  // Ends the sending side; false when that failed.
  virtual bool ShutdownSend(net::NativeSocket fd);
  // Ends both sides, so that a pending read or wait ends; from any thread while fd is open.
  virtual void ShutdownBoth(net::NativeSocket fd);
  virtual void SetNoDelay(net::NativeSocket fd);
  virtual std::string PeerText(net::NativeSocket fd);
  // Closes fd, which leaves the loop with it.
  virtual void Close(net::NativeSocket fd) noexcept = 0;

 protected:
  // Waits for events for up to timeout (not at all when zero; for ever when negative), and
  // takes in what each tells of its source through Ready. True when another thread woke the
  // loop (Post, Stop).
  virtual bool poll(Clock::duration timeout) = 0;
  // Wakes a poll from another thread.
  virtual void wake() = 0;
  // What an event told of s: bytes may be there (input), room may be there (room), the input
  // ended or the socket failed (ended; a failure makes room too, so that the next write says
  // what happened). s is queued when it waits for what is now ready.
  void Ready(Source& s, bool input, bool room, bool ended);
  // Something is on the ready list.
  bool readyWaiting() const { return readyHead_ != nullptr; }

 private:
  Clock::duration waitTimeout() const;
  void runPosted();
  void runReady();
  void runAtPassEnd();

  Deadlines deadlines_;
  Source* readyHead_ = nullptr;  // a list through Source::prevReady_/nextReady_
  Source* readyTail_ = nullptr;
  std::size_t readyCount_ = 0;
  Source* passEndHead_ = nullptr;  // a list through the same links
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> runner_{};  // the thread of the passes, once one has run
  std::mutex postedMu_;
  std::vector<std::function<void()>> posted_;
};

// The loop this build waits in: epoll on Linux, Asio on Windows (or where the build chose it).
std::unique_ptr<Loop> MakeLoop();

// A wait on a socket as a task awaits it: `co_await socket.Wait(...)` gives kDone or kCancelled.
template <class Socket>
struct SocketWait {
  Socket& socket;
  WaitFor what;
  Io outcome = Io::kDone;
  std::coroutine_handle<> task = {};

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    task = h;
    socket.WaitThen(what, &resume, this);
  }
  Io await_resume() noexcept { return outcome; }
  static void resume(void* self, Io outcome) {
    auto* w = static_cast<SocketWait*>(self);
    SERVICE_CHECK(w->task, "a waiting task is resumed once");
    w->outcome = outcome;
    std::exchange(w->task, {}).resume();
  }
};

// A connected socket in a loop: reads and writes that never block, the facts they leave, and one
// wait at a time.
class Loop::Socket final : public Loop::Source {
 public:
  Socket(Loop& loop, net::NativeSocket fd) : loop_(&loop), fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Registers the socket in its loop (a backend may report room only once a wait asks for it,
  // see Watch); a listening socket as one (see Loop::Register).
  Outcome Register(bool listening = false) { return loop_->Register(fd_, *this, listening); }
  // Takes it out of its loop again, for a listening socket that has other descriptors: it
  // hears of nothing until it is registered anew. From any thread.
  void Unregister() { loop_->Unregister(fd_); }
  net::NativeSocket native() const { return fd_; }

  IoResult Receive(std::span<char> room);
  IoResult Send(std::string_view bytes);
  // Whether a read would find nothing for certain (see Loop::TellsOfInputUnasked): a new
  // socket, or one read empty, before the loop hears of input.
  bool KnownEmpty() const { return !inputReady() && loop_->TellsOfInputUnasked(); }
  // Accepts a connection on a listening socket; one that finds none pending clears readable.
  net::Accepted Accept();

  // Waits until the socket is ready for what; the task goes on from the loop.
  SocketWait<Socket> Wait(WaitFor what) { return {*this, what}; }
  // The same without a task: wake(ctx, outcome) is called from the loop.
  void WaitThen(WaitFor what, Wake wake, void* ctx);
  // Waits for input that the next event tells of, whatever the socket's facts say now: for a
  // listening socket that handed what is pending to another descriptor's loop, and is heard of
  // again only once it is registered anew.
  void WaitForNextInput(Wake wake, void* ctx);
  // Ends the pending wait, if any, with kCancelled.
  void Cancel();
  // Forgets the pending wait without ending it: the loop that would have ended it has ended.
  void DropWait() noexcept;

  bool ShutdownSend() { return loop_->ShutdownSend(fd_); }
  // From any thread while the socket is open.
  void ShutdownBoth() { loop_->ShutdownBoth(fd_); }
  void SetNoDelay() { loop_->SetNoDelay(fd_); }
  std::string PeerText() const { return loop_->PeerText(fd_); }
  // Closes the socket, which leaves the loop with it; a pending wait ends with kCancelled.
  void Close() noexcept;

 private:
  void OnReady() override;
  void complete(Io outcome);

  Loop* loop_;
  net::NativeSocket fd_;
  bool cancelled_ = false;
  Wake wake_ = nullptr;  // the pending wait's, if any
  void* wakeCtx_ = nullptr;
};

}  // namespace lib::http
