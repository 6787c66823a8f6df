#include "lib/signal/notify.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/context/one_slot_queue.h"
#include "lib/logging/thread_guard.h"
#include "lib/signal/platform_signals.h"

namespace lib::signal {
namespace detail {
namespace {

// Written by signal handlers, so only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::array<std::atomic<bool>, kMaxSignalNumber + 1> pendingFlags{};
std::array<std::atomic<int>, kMaxSignalNumber + 1> wantCounts{};
// Counts MarkPending calls, so that a release can wait for the marks made before it to be
// delivered.
std::atomic<std::uint64_t> marks{0};

bool validSignal(int sig) {
  return sig >= 1 && sig <= kMaxSignalNumber;
}

}  // namespace

void MarkPending(int sig) {
  if (!validSignal(sig)) return;
  // The flag before the count: a delivery pass that has seen the count sees the flag.
  pendingFlags[sig].store(true);
  marks.fetch_add(1);
  Wake();
}

bool Wanted(int sig) {
  return validSignal(sig) && wantCounts[sig].load() > 0;
}

}  // namespace detail

namespace {

using SignalSet = std::bitset<detail::kMaxSignalNumber + 1>;

// What the delivery knows of one registration.
struct Entry {
  SignalSet wants;
  context::OneSlotQueue<int> slot;
};

// The live registrations and the delivery task that feeds them. Registering, releasing and
// delivering hold one lock; signal handlers only mark and wake, never take it.
class Registry {
 public:
  // Never destroyed: the delivery task runs until the process ends.
  static Registry& Get() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  // Enters e and catches the signals it wants, dropping from e->wants those the operating
  // system will not let us catch. Returns false, entering nothing, when the delivery cannot run.
  bool Add(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mutex_);
    if (!started_ && !startDelivery()) return false;
    for (int sig = 1; sig <= detail::kMaxSignalNumber; ++sig) {
      if (!e->wants.test(sig)) continue;
      if (detail::wantCounts[sig].load() == 0 && !detail::CatchSignal(sig)) {
        e->wants.reset(sig);
        continue;
      }
      detail::wantCounts[sig].fetch_add(1);
    }
    entries_.push_back(e);
    return true;
  }

  // Takes e out, gives back each signal no one wants any more, then waits until every signal
  // marked before that has been through a delivery pass.
  void Remove(const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mutex_);
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it == entries_.end()) return;
    entries_.erase(it);
    for (int sig = 1; sig <= detail::kMaxSignalNumber; ++sig) {
      if (e->wants.test(sig) && detail::wantCounts[sig].fetch_sub(1) == 1) {
        detail::ReleaseSignal(sig);
      }
    }
    const std::uint64_t target = detail::marks.load();
    idle_.wait(lock, [this, target] { return delivered_ >= target; });
  }

 private:
  Registry() = default;

  bool startDelivery() {
    if (!detail::OpenWakeChannel()) return false;
    try {
      std::thread([this] {
        logging::GuardThread("signal delivery thread", [this] { deliveryLoop(); });
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void deliveryLoop() {
    for (;;) {
      detail::WaitForWake();
      const std::uint64_t seen = detail::marks.load();
      std::lock_guard lock(mutex_);
      for (int sig = 1; sig <= detail::kMaxSignalNumber; ++sig) {
        if (!detail::pendingFlags[sig].exchange(false)) continue;
        for (const auto& e : entries_) {
          // A full slot loses the signal: the registration already holds one.
          if (e->wants.test(sig)) e->slot.TryPut(sig);
        }
      }
      delivered_ = std::max(delivered_, seen);
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Entry>> entries_;
  bool started_ = false;
  // The mark count up to which every mark has been through a delivery pass.
  std::uint64_t delivered_ = 0;
};

// One registration as its stop sees it: the watcher thread and the release.
class Watch {
 public:
  Watch(context::ContextPtr ctx, std::function<void()> cancel, std::shared_ptr<Entry> entry)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), entry_(std::move(entry)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Whoever drops the last stop without running it leaves the watcher to end with ctx.
  ~Watch() {
    if (watcher_.joinable()) watcher_.detach();
  }

  // Enters the registration and starts its watcher; when either cannot be done, nothing stays
  // caught, so the signals keep their default action instead of being swallowed.
  void Start() {
    if (!Registry::Get().Add(entry_)) return;
    registered_ = true;
    if (ctx_->Done()) return;
    try {
      watcher_ = std::thread([ctx = ctx_, cancel = cancel_, entry = entry_] {
        logging::GuardThread("stop watcher thread", [&] {
          // Takes at most one signal: a later one waits in the slot or is lost.
          if (context::WaitEither(*ctx, entry->slot).source == context::Source::kQueue) cancel();
        });
      });
    } catch (const std::system_error&) {
      Registry::Get().Remove(entry_);
      registered_ = false;
      return;
    }
    watcherId_ = watcher_.get_id();
  }

  // The stop operation. A call from the watcher thread, or from a callback of the releasing
  // thread itself, returns at once; any other later call waits for the first to finish.
  void Release() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (releasing_) {
      if (self != watcherId_ && self != releaser_) released_.wait(lock, [this] { return done_; });
      return;
    }
    releasing_ = true;
    releaser_ = self;
    lock.unlock();
    cancel_();
    if (registered_) Registry::Get().Remove(entry_);
    // ctx is done, so the watcher is ending; it cannot join itself.
    if (self != watcherId_ && watcher_.joinable()) watcher_.join();
    lock.lock();
    done_ = true;
    released_.notify_all();
  }

 private:
  const context::ContextPtr ctx_;
  const std::function<void()> cancel_;
  const std::shared_ptr<Entry> entry_;
  // Set by Start, before anyone else can see this object.
  bool registered_ = false;
  std::thread watcher_;
  std::thread::id watcherId_;

  std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  bool done_ = false;
  std::thread::id releaser_;
};

}  // namespace

Registration RegisterStopSignals(context::ContextPtr parent, std::initializer_list<int> signals) {
  auto [ctx, cancel] = context::CancellableChild(std::move(parent));
  auto entry = std::make_shared<Entry>();
  for (int sig : signals) {
    if (sig >= 1 && sig <= detail::kMaxSignalNumber) entry->wants.set(sig);
  }
  auto watch = std::make_shared<Watch>(ctx, std::move(cancel), std::move(entry));
  watch->Start();
  return {std::move(ctx), [watch] { watch->Release(); }};
}

}  // namespace lib::signal
