// A queue with exactly one slot whose put never blocks, and a wait on it together with a context.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/context/fair_coin.h"

namespace lib::context {

namespace detail {

// Wakes the one thread that waits on it; a wake given before the wait is kept, not lost.
class Wakeup {
 public:
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_one();
  }

  void WaitAndReset() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
    ready_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace detail

// Which source ended a WaitEither.
enum class Source { kContext, kQueue };

// The outcome of a WaitEither: value holds the taken value exactly when source is kQueue.
template <typename T>
struct WaitResult {
  Source source;
  std::optional<T> value;
};

template <typename T>
class OneSlotQueue;

// Blocks until ctx is done or q holds a value, and takes that value when the queue is chosen.
// When both are ready, each is chosen with equal chances; otherwise the first ready one wins.
// The caller must keep q alive for the call; a done context leaves the slot untouched.
template <typename T>
WaitResult<T> WaitEither(const Context& ctx, OneSlotQueue<T>& q);

template <typename T>
class OneSlotQueue {
 public:
  OneSlotQueue() = default;
  OneSlotQueue(const OneSlotQueue&) = delete;
  OneSlotQueue& operator=(const OneSlotQueue&) = delete;

  // Stores v if the slot is empty and returns true; when it is full, returns false and v is
  // lost. Never blocks on a reader.
  bool TryPut(T v) {
    std::lock_guard lock(mutex_);
    if (slot_.has_value()) return false;
    slot_.emplace(std::move(v));
    for (detail::Wakeup* w : waiters_)
      w->Notify();
    return true;
  }

  // Takes the value out of the slot if there is one; never blocks.
  std::optional<T> TryTake() {
    std::lock_guard lock(mutex_);
    std::optional<T> v;
    v.swap(slot_);
    return v;
  }

  // Tells whether a value waits; another thread may take it before the caller does.
  bool Full() const {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
  }

 private:
  friend WaitResult<T> WaitEither<T>(const Context& ctx, OneSlotQueue<T>& q);

  void addWaiter(detail::Wakeup* w) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(w);
  }

  void removeWaiter(detail::Wakeup* w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  }

  mutable std::mutex mutex_;
  std::optional<T> slot_;
  // Threads inside WaitEither on this queue; each entry lives as long as its wait.
  std::vector<detail::Wakeup*> waiters_;
};

template <typename T>
WaitResult<T> WaitEither(const Context& ctx, OneSlotQueue<T>& q) {
  // Shared: the context may run its callback after RemoveOnDone has lost the race to it.
  auto wake = std::make_shared<detail::Wakeup>();
  const std::uint64_t hook = ctx.OnDone([wake] { wake->Notify(); });
  q.addWaiter(wake.get());
  WaitResult<T> result{Source::kContext, std::nullopt};
  for (;;) {
    const bool ctxReady = ctx.Done();
    if (q.Full() && (!ctxReady || FairCoin())) {
      std::optional<T> v = q.TryTake();
      if (v.has_value()) {
        result = {Source::kQueue, std::move(v)};
        break;
      }
      continue;  // another taker got there first; look at both again
    }
    if (ctxReady) break;
    wake->WaitAndReset();
  }
  q.removeWaiter(wake.get());
  ctx.RemoveOnDone(hook);
  return result;
}

}  // namespace lib::context
