#include "lib/http/server/conn_host.h"

#include <ctime>
#include <new>
#include <utility>

#include "lib/check/check.h"
#include "lib/os/heap.h"

namespace lib::http {
namespace {

// A burst: at least this many connections at once on one host. Once their number has fallen
// to half, what they freed goes back to the operating system, this long later (so a burst that
// ends over a while costs one walk over the heap, not many).
constexpr std::size_t kBurstConns = 512;
constexpr std::chrono::seconds kReleaseAfterBurst{1};

}  // namespace

void ConnRecord::SetState(ConnectionState s) {
  stateWord_.store(
      static_cast<std::uint64_t>(std::time(nullptr)) << 8 | static_cast<std::uint8_t>(s),
      std::memory_order_release);
}

void ConnRecord::ShutByStop(Loop& loop) {
  SERVICE_CHECK(!shutByStop_, "the stop shuts a connection once");
  shutByStop_ = true;
  loop.ShutdownBoth(fd_);
}

ConnHost::ConnHost(Loop& loop, const ConnOptions& options, const std::atomic<bool>& stopping,
                   GrowthBudget& headMemory, FreeRecord free)
    : loop_(loop),
      options_(options),
      stopping_(stopping),
      free_(free),
      buffers_(headMemory, counters_) {}

ConnHost::~ConnHost() {
  SERVICE_CHECK(set_ == nullptr, "a host goes once its connections have all closed");
  FreeEnded();
  loop_.Unqueue(reaper_);
  deadlines().Clear(*this);
}

void ConnHost::Enter(ConnRecord& r) {
  SERVICE_CHECK(loop_.OnLoopThread(), "connections are made on their loop's thread");
  {
    std::lock_guard lock(setMu_);
    r.next_ = set_;
    if (set_ != nullptr) set_->prev_ = &r;
    set_ = &r;
    r.inSet_ = true;
  }
  Counters::Add(counters_.accepted);
  Counters::Add(counters_.open);
  if (const std::size_t n = openConns(); n > peakConns_) peakConns_ = n;
}

ConnRecord* ConnHost::AnyOpen() {
  dropping_ = true;
  std::lock_guard lock(setMu_);
  return set_;
}

void ConnHost::Ended(ConnRecord& r) noexcept {
  {
    std::lock_guard lock(setMu_);
    SERVICE_CHECK(r.inSet_, "a connection ends once");
    (r.prev_ != nullptr ? r.prev_->next_ : set_) = r.next_;
    if (r.next_ != nullptr) r.next_->prev_ = r.prev_;
    r.prev_ = r.next_ = nullptr;
    r.inSet_ = false;
  }
  Counters::Sub(counters_.open);
  // Out of the set, its link joins it to the ended ones.
  r.next_ = ended_;
  ended_ = &r;
  if (dropping_) return;  // its owner frees it
  loop_.QueueAtPassEnd(reaper_);
  const std::size_t n = openConns();
  if (peakConns_ >= kBurstConns && n <= peakConns_ / 2 && !releasePending_) releaseAfterBurst();
}

void ConnHost::ReleaseLongHeadsSoon() noexcept {
  // The heap keeps a long head's block for the next one: the memory goes back to the system a
  // second after the last long head, not while they keep coming (each would fault its pages
  // in afresh).
  if (buffers_.TakeGrowthGivenBack()) releaseAfterBurst();
}

void ConnHost::FreeEnded() noexcept {
  while (ended_ != nullptr) {
    free_(std::exchange(ended_, ended_->next_));
  }
}

bool ConnHost::TakeHotIdleSlot() {
  if (hotIdle_ >= options_.waitingTasks) return false;
  ++hotIdle_;
  return true;
}

bool ConnHost::ShutIdle(std::int64_t now, std::int64_t newIdleSeconds) {
  std::lock_guard lock(setMu_);
  bool quiet = true;
  for (ConnRecord* r = set_; r != nullptr; r = r->next_) {
    ConnectionState st = r->state();
    const std::int64_t since = r->stateSince();
    if (st == ConnectionState::kNew && since < now - newIdleSeconds) st = ConnectionState::kIdle;
    if (st != ConnectionState::kIdle || since == 0) {
      quiet = false;
    } else if (!r->shutByStop()) {
      // It stays in the set until its connection closes, on the loop's thread.
      r->ShutByStop(loop_);
    }
  }
  return quiet;
}

void ConnHost::releaseAfterBurst() {
  try {
    releasePending_ = true;
    deadlines().Set(*this, Deadlines::Kind::kRelease, Now() + kReleaseAfterBurst);
  } catch (const std::bad_alloc&) {
    // Out of memory for the timer's wait: the next connection to end tries again.
    deadlines().Clear(*this);
    releasePending_ = false;
  }
}

void ConnHost::OnDeadline(Deadlines::Kind kind) {
  Counters::Add(counters_.deadlines[static_cast<std::size_t>(kind)]);
  releasePending_ = false;
  peakConns_ = openConns();
  os::heap::ReleaseFreeMemory();
}

}  // namespace lib::http
