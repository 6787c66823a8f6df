#include "lib/context/context.h"

#include <system_error>
#include <thread>
#include <utility>

#include "lib/logging/thread_guard.h"

namespace lib::context {
namespace {

// The thread that ends one timeout context at its deadline. It waits on the context itself, so
// a cancel (or a parent's end) wakes it at once and it exits.
class DeadlineTimer {
 public:
  DeadlineTimer() = default;
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Whoever drops the last cancel without running it leaves the thread to end by itself.
  ~DeadlineTimer() {
    if (thread_.joinable()) thread_.detach();
  }

  // Returns false when the operating system refuses a thread.
  bool Start(std::function<void()> body) {
    try {
      thread_ = std::thread(
          [body = std::move(body)] { logging::GuardThread("deadline timer thread", body); });
    } catch (const std::system_error&) {
      return false;
    }
    id_ = thread_.get_id();
    return true;
  }

  // Joins the timer thread once it has seen its context done; a callback running on the timer
  // thread itself may cancel too, and must not join its own thread.
  void Stop() {
    if (std::this_thread::get_id() == id_) return;
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex joinMutex_;
  std::thread thread_;
  std::thread::id id_;
};

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A timeout too long to represent never fires rather than overflowing.
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace

Context::Context(Private, bool neverDone) : neverDone_(neverDone) {}

Context::~Context() = default;

std::string_view Context::Error() const {
  switch (state()) {
    case State::kLive:
      return {};
    case State::kCanceled:
      return kCanceledText;
    case State::kDeadlineExceeded:
      return kDeadlineExceededText;
  }
  return {};
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  doneCv_.wait(lock, [this] { return Done(); });
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(mutex_);
  return doneCv_.wait_until(lock, t, [this] { return Done(); });
}

std::uint64_t Context::OnDone(std::function<void()> f) const {
  if (neverDone_) return 0;
  {
    std::lock_guard lock(mutex_);
    if (!Done()) {
      const std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

bool Context::RemoveOnDone(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return callbacks_.erase(id) > 0;
}

void Context::finish(State why) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  ContextPtr parent;
  std::uint64_t parentHook = 0;
  {
    std::lock_guard lock(mutex_);
    if (Done()) return;
    state_.store(why, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent = std::move(parent_);
    parentHook = parentHook_;
  }
  doneCv_.notify_all();
  // A child that ends first must not stay hooked on a long-lived parent.
  if (parent) parent->RemoveOnDone(parentHook);
  for (auto& entry : callbacks)
    entry.second();
}

ContextPtr Context::makeChild(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Private{}, false);
  if (parent->neverDone_) return child;
  const Context* from = parent.get();
  std::weak_ptr<Context> weak = child;
  // The parent runs this inside its own finish or OnDone, so `from` is alive while it runs.
  const std::uint64_t hook = parent->OnDone([weak, from] {
    if (ContextPtr c = weak.lock()) c->finish(from->state());
  });
  std::lock_guard lock(child->mutex_);
  if (hook != 0 && !child->Done()) {
    child->parent_ = parent;
    child->parentHook_ = hook;
  }
  return child;
}

ContextPtr Root() {
  // Never destroyed: detached timer threads may outlive static destruction.
  static const ContextPtr* const root =
      new ContextPtr(std::make_shared<Context>(Context::Private{}, true));
  return *root;
}

CancelPair CancellableChild(ContextPtr parent) {
  ContextPtr child = Context::makeChild(parent);
  return {child, [child] { child->finish(Context::State::kCanceled); }};
}

CancelPair ExpiringChild(ContextPtr parent, std::chrono::steady_clock::duration d) {
  ContextPtr child = Context::makeChild(parent);
  auto timer = std::make_shared<DeadlineTimer>();
  if (d <= std::chrono::steady_clock::duration::zero()) {
    child->finish(Context::State::kDeadlineExceeded);
  } else if (!child->Done()) {
    const auto deadline = deadlineAfter(d);
    const bool started = timer->Start([child, deadline] {
      if (!child->WaitUntil(deadline)) child->finish(Context::State::kDeadlineExceeded);
    });
    // Without a timer the deadline cannot be kept; count it as passed rather than never.
    if (!started) child->finish(Context::State::kDeadlineExceeded);
  }
  return {child, [child, timer] {
            child->finish(Context::State::kCanceled);
            timer->Stop();
          }};
}

}  // namespace lib::context
