#include "lib/http/server/loop/loop.h"

#include <utility>

namespace lib::http {

void Loop::Queue(Source& s) {
  if (s.queued_) return;
  s.queued_ = true;
  s.nextReady_ = nullptr;
  s.prevReady_ = readyTail_;
  (readyTail_ != nullptr ? readyTail_->nextReady_ : readyHead_) = &s;
  readyTail_ = &s;
  ++readyCount_;
}

void Loop::Unqueue(Source& s) noexcept {
  if (!s.queued_) return;
  (s.prevReady_ != nullptr ? s.prevReady_->nextReady_ : readyHead_) = s.nextReady_;
  (s.nextReady_ != nullptr ? s.nextReady_->prevReady_ : readyTail_) = s.prevReady_;
  s.prevReady_ = s.nextReady_ = nullptr;
  s.queued_ = false;
  --readyCount_;
}

void Loop::Ready(Source& s, bool input, bool room, bool ended) {
  if (input) s.readable = true;
  if (ended) s.inputEnded = true;
  if (room) s.writable = true;
  if ((s.wantRead && s.inputReady()) || (s.wantWrite && s.writable)) Queue(s);
}

void Loop::Post(std::function<void()> f) {
  {
    std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(f));
  }
  wake();
}

void Loop::Stop() {
  stopping_.store(true);
  wake();
}

void Loop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMu_);
    batch.swap(posted_);
  }
  for (auto& f : batch)
    f();
}

Loop::Clock::duration Loop::waitTimeout() const {
  if (readyHead_ != nullptr) return Clock::duration::zero();
  const Clock::time_point next = deadlines_.Earliest();
  if (next == Clock::time_point::max()) return Clock::duration(-1);
  const Clock::duration left = next - Now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void Loop::runReady() {
  // What was queued before this point; what its calls queue waits for the next pass.
  for (std::size_t n = readyCount_; n > 0 && readyHead_ != nullptr; --n) {
    Source& s = *readyHead_;
    Unqueue(s);
    s.OnReady();
  }
}

void Loop::Run() {
  if (error() != 0) return;  // the server reports it and does not start
  while (!stopping_.load(std::memory_order_relaxed))
    RunPass();
}

void Loop::RunPass() {
  // 1. Wait for events, for as long as the earliest deadline allows and not at all while
  //    anything is ready, and take in what they tell of each socket.
  const bool woken = poll(waitTimeout());
  // 2. Run what other threads posted, once the events are taken in: what it closes is then in
  //    no batch of events still to be read.
  if (woken) runPosted();
  // 3. Fire the deadlines that are due; they may end waits, which queues them.
  deadlines_.ExpireDue(Now());
  // 4. Call what is on the ready list, in the order it came there. What these calls queue waits
  //    for the next pass: a connection that is always ready has one turn a pass, after those
  //    that were ready before it.
  runReady();
}

// --- Socket ---------------------------------------------------------------------------------

IoResult Loop::Socket::Receive(std::span<char> room) {
  const IoResult r = loop_->Receive(fd_, room);
  // A read that found less than it asked for emptied the socket: what arrives later brings an
  // event of its own.
  if (r.io == Io::kWouldBlock || (r.io == Io::kDone && r.bytes < room.size())) readable = false;
  // Nothing left once the input has ended is the end itself; a wait would only end at once
  // again.
  if (r.io == Io::kWouldBlock && inputEnded) return {Io::kEnded, 0};
  return r;
}

IoResult Loop::Socket::Send(std::string_view bytes) {
  const IoResult r = loop_->Send(fd_, bytes);
  if (r.io == Io::kWouldBlock || (r.io == Io::kDone && r.bytes < bytes.size())) writable = false;
  return r;
}

void Loop::Socket::WaitThen(WaitFor what, Wake wake, void* ctx) {
  wake_ = wake;
  wakeCtx_ = ctx;
  if (what == WaitFor::kInput) {
    wantRead = true;
    if (inputReady()) {
      loop_->Queue(*this);
    } else {
      loop_->Watch(fd_, what);
    }
  } else {
    wantWrite = true;
    if (writable) {
      loop_->Queue(*this);
    } else {
      loop_->Watch(fd_, what);
    }
  }
}

void Loop::Socket::Cancel() {
  if (wake_ == nullptr) return;
  cancelled_ = true;
  loop_->Queue(*this);
}

void Loop::Socket::complete(Io outcome) {
  const Wake wake = wake_;
  wake_ = nullptr;
  wantRead = wantWrite = false;
  wake(wakeCtx_, outcome);  // may free this
}

void Loop::Socket::OnReady() {
  if (wake_ == nullptr) return;
  const Io outcome = cancelled_ ? Io::kCancelled : Io::kDone;
  cancelled_ = false;
  complete(outcome);
}

void Loop::Socket::DropWait() noexcept {
  loop_->Unqueue(*this);
  cancelled_ = false;
  wake_ = nullptr;
  wantRead = wantWrite = false;
}

void Loop::Socket::Close() noexcept {
  if (fd_ == net::kInvalidSocket) return;
  loop_->Close(fd_);
  fd_ = net::kInvalidSocket;
  // A pending wait ends, as with any cancel.
  if (wake_ != nullptr) {
    cancelled_ = true;
    loop_->Queue(*this);
  } else {
    loop_->Unqueue(*this);
  }
}

}  // namespace lib::http
