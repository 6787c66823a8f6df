// Cancellation signals: a context is live until it becomes done, once, for a stated reason.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace lib::context {

// The error texts a done context carries.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A context and the operation that cancels it. Running cancel makes ctx done with
// "context canceled" unless it is done already; cancel may run any number of times, from any
// thread, and the caller should run it once the context is no longer needed.
struct CancelPair {
  ContextPtr ctx;
  std::function<void()> cancel;
};

// Returns the root context, which is never done; every call returns the same one.
ContextPtr Root();

// Returns a child of parent (not null) that becomes done when cancel runs or, with the parent's
// error, when the parent becomes done.
CancelPair CancellableChild(ContextPtr parent);

// Like CancellableChild, and the child expires: a timer makes it done with "context deadline
// exceeded" once d has passed; cancel also stops and joins that timer, so the caller should run
// it when done.
CancelPair ExpiringChild(ContextPtr parent, std::chrono::steady_clock::duration d);

class Context {
  struct Private {};
  // The reason a context is done; kLive while it is not.
  enum class State : int { kLive, kCanceled, kDeadlineExceeded };

 public:
  // Only the factory functions above make contexts.
  Context(Private, bool neverDone);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Tells whether the context is done; never blocks.
  bool Done() const { return state_.load(std::memory_order_acquire) != State::kLive; }

  // Returns "" while live, else the error text; the text is static and outlives the context.
  std::string_view Error() const;

  // Blocks until the context is done; on the root context it never returns.
  void Wait() const;

  // Blocks until the context is done or t has passed; returns whether it is done.
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs f once when the context becomes done: at once on this thread if it already is, else
  // on the thread that makes it done, outside the context's lock. f must not throw. Returns an
  // id for RemoveOnDone (0 when f has already run or can never run).
  std::uint64_t OnDone(std::function<void()> f) const;

  // Withdraws the callback with this id; returns false when it has run, is running or is unknown
  // (the caller must then keep whatever f uses alive until f has finished).
  bool RemoveOnDone(std::uint64_t id) const;

 private:
  friend CancelPair CancellableChild(ContextPtr parent);
  friend CancelPair ExpiringChild(ContextPtr parent, std::chrono::steady_clock::duration d);
  friend ContextPtr Root();

  static ContextPtr makeChild(const ContextPtr& parent);
  State state() const { return state_.load(std::memory_order_acquire); }
  // Makes the context done for this reason and runs its callbacks, children's among them.
  void finish(State why);

  const bool neverDone_;
  std::atomic<State> state_{State::kLive};
  mutable std::mutex mutex_;
  mutable std::condition_variable doneCv_;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  mutable std::uint64_t nextId_ = 1;
  // The parent and the id of this context's callback on it, withdrawn when this one ends first.
  ContextPtr parent_;
  std::uint64_t parentHook_ = 0;
};

}  // namespace lib::context
