#include "lib/http/server/worker.h"

#include <new>

#include "lib/http/server/conn.h"
#include "lib/http/server/heap.h"
#include "lib/logging/thread_guard.h"

namespace lib::http {
namespace {

// Idle buffer sets kept per worker; beyond this they are freed.
constexpr std::size_t kMaxPooledBuffers = 64;
// A write buffer grown past this is freed rather than pooled, bytes.
constexpr std::size_t kMaxPooledWriteBytes = 64 << 10;
// A burst: at least this many connections at once on one worker. Once their number has fallen
// to half, what they freed goes back to the operating system, this long later (so a burst that
// ends over a while costs one walk over the heap, not many).
constexpr std::size_t kBurstConns = 512;
constexpr std::chrono::seconds kReleaseAfterBurst{1};

}  // namespace

Worker::Worker(Server& server, GrowthBudget& headMemory, std::unique_ptr<Loop> loop)
    : server_(server), headMemory_(headMemory), loop_(loop ? std::move(loop) : MakeLoop()) {
  free_.reserve(kMaxPooledBuffers);
}

void Worker::Start() {
  thread_ =
      std::thread([this] { logging::GuardThread("worker thread", [this] { loop_->Run(); }); });
}

Worker::~Worker() {
  loop_->Stop();
  if (thread_.joinable()) thread_.join();
  ending_ = true;
  dropWaits();
}

// The tasks and waits of the connections left hold them: they are dropped, the connections
// close, and go once nothing else holds them.
void Worker::dropWaits() {
  std::vector<std::shared_ptr<Conn>> left;
  ForEachConn([&](Conn* c) {
    if (std::shared_ptr<Conn> held = c->weak_from_this().lock()) left.push_back(std::move(held));
  });
  for (const auto& c : left)
    c->Drop();
}

void Worker::Adopt(net::NativeSocket socket) {
  try {
    auto conn = std::make_shared<Conn>(*this, socket);
    Track(conn.get());
    Conn::Start(conn);
  } catch (const std::bad_alloc&) {
    net::CloseSocket(socket);  // no connection took it
  }
}

void Worker::HandOver(net::NativeSocket socket) {
  incoming_.fetch_add(1, std::memory_order_relaxed);
  try {
    Post([this, socket] {
      incoming_.fetch_sub(1, std::memory_order_relaxed);
      Adopt(socket);
    });
  } catch (const std::bad_alloc&) {
    incoming_.fetch_sub(1, std::memory_order_relaxed);
    net::CloseSocket(socket);
  }
}

bool Worker::TakeHotIdleSlot() {
  if (hotIdle_ >= server_.options().waitingTasksPerWorker) return false;
  ++hotIdle_;
  return true;
}

void Worker::ConnStarted() {
  Counters::Add(counters_.accepted);
  Counters::Add(counters_.open);
  const std::size_t n = openConns();
  if (n > peakConns_) peakConns_ = n;
}

void Worker::ConnEnded() noexcept {
  Counters::Sub(counters_.open);
  const std::size_t n = openConns();
  // A worker that has stopped is being torn down with the connections it still held.
  if (ending_) return;
  if (peakConns_ >= kBurstConns && n <= peakConns_ / 2 && !releasePending_) {
    releaseAfterBurst();
  }
}

void Worker::releaseAfterBurst() {
  try {
    releasePending_ = true;
    deadlines().Set(*this, Deadlines::Kind::kRelease, Now() + kReleaseAfterBurst);
  } catch (const std::bad_alloc&) {
    // Out of memory for the timer's wait: the next connection to end tries again.
    deadlines().Clear(*this);
    releasePending_ = false;
  }
}

void Worker::OnDeadline(Deadlines::Kind) {
  releasePending_ = false;
  peakConns_ = openConns();
  heap::ReleaseFreeMemory();
}

void Worker::Track(Conn* c) {
  std::lock_guard lock(setMu_);
  c->prev = nullptr;
  c->next = set_;
  if (set_ != nullptr) set_->prev = c;
  set_ = c;
  c->tracked = true;
}

void Worker::Untrack(Conn* c) noexcept {
  std::lock_guard lock(setMu_);
  UntrackLocked(c);
}

void Worker::UntrackLocked(Conn* c) noexcept {
  if (!c->tracked) return;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (set_ == c) set_ = c->next;
  c->prev = c->next = nullptr;
  c->tracked = false;
}

Conn* Worker::nextOf(Conn* c) {
  return c->next;
}

std::unique_ptr<ConnBuffers> Worker::Acquire() {
  std::unique_ptr<ConnBuffers> b;
  if (free_.empty()) {
    b = std::make_unique<ConnBuffers>(headMemory_);
  } else {
    b = std::move(free_.back());
    free_.pop_back();
  }
  Counters::Add(counters_.buffersLent);
  return b;
}

void Worker::Release(std::unique_ptr<ConnBuffers> b) noexcept {
  // A read buffer that a long head grew is freed with its set rather than kept. Nothing here
  // allocates: the room for the pool was reserved up front.
  Counters::Sub(counters_.buffersLent);
  if (free_.size() >= kMaxPooledBuffers || b->read.capacity() != kConnBufferBytes) return;
  b->read.Clear();
  if (b->write.capacity() > kMaxPooledWriteBytes) std::string().swap(b->write);
  b->w.FreeStorageOver(kMaxPooledWriteBytes);
  free_.push_back(std::move(b));
}

}  // namespace lib::http
