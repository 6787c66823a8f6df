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

void Loop::QueueAtPassEnd(Source& s) {
  if (s.queued_) return;
  s.queued_ = s.atPassEnd_ = true;
  s.prevReady_ = nullptr;
  s.nextReady_ = passEndHead_;
  if (passEndHead_ != nullptr) passEndHead_->prevReady_ = &s;
  passEndHead_ = &s;
}

void Loop::Unqueue(Source& s) noexcept {
  if (!s.queued_) return;
  if (s.atPassEnd_) {
    (s.prevReady_ != nullptr ? s.prevReady_->nextReady_ : passEndHead_) = s.nextReady_;
    if (s.nextReady_ != nullptr) s.nextReady_->prevReady_ = s.prevReady_;
  } else {
    (s.prevReady_ != nullptr ? s.prevReady_->nextReady_ : readyHead_) = s.nextReady_;
    (s.nextReady_ != nullptr ? s.nextReady_->prevReady_ : readyTail_) = s.prevReady_;
    --readyCount_;
  }
  s.prevReady_ = s.nextReady_ = nullptr;
  s.queued_ = s.atPassEnd_ = false;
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

void Loop::runAtPassEnd() {
  while (passEndHead_ != nullptr) {
    Source& s = *passEndHead_;
    Unqueue(s);
    s.OnReady();
  }
}

void Loop::Run() {
  if (!startup().Ok()) return;  // the server reports it and does not start
  while (!stopping_.load(std::memory_order_relaxed))
    RunPass();
  // No pass runs any more: the thread that waits for this one to end may touch what the loop
  // held, as a worker does when it drops the connections left at its end.
  runner_.store(std::thread::id(), std::memory_order_relaxed);
}

void Loop::RunPass() {
  if constexpr (check::kOn) {
    if (runner_.load(std::memory_order_relaxed) == std::thread::id())
      runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    SERVICE_CHECK(OnLoopThread(), "a loop runs its passes on one thread");
  }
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
  // 5. Call what asked to come at the end of the pass (what frees connections that closed in
  //    it): no call of the ready list is under way any more.
  runAtPassEnd();
}

// --- The socket calls on real sockets ---------------------------------------------------------

IoResult Loop::Receive(net::NativeSocket fd, std::span<char> room) {
  return ToIo(net::Receive(fd, room.data(), room.size()));
}

IoResult Loop::Send(net::NativeSocket fd, std::string_view bytes) {
  return ToIo(net::Send(fd, bytes.data(), bytes.size()));
}

bool Loop::ShutdownSend(net::NativeSocket fd) {
  return net::ShutdownSend(fd);
}

void Loop::ShutdownBoth(net::NativeSocket fd) {
  net::ShutdownBoth(fd);
}

void Loop::SetNoDelay(net::NativeSocket fd) {
  net::SetNoDelay(fd);
}

std::string Loop::PeerText(net::NativeSocket fd) {
  return net::AddressOf(fd, net::SocketEnd::kPeer);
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

net::Accepted Loop::Socket::Accept() {
  const net::Accepted a = net::AcceptConnection(fd_);
  // None pending: the next connection brings an event.
  if (a.fd == net::kInvalidSocket && net::WouldBlock(a.error)) readable = false;
  return a;
}

void Loop::Socket::WaitForNextInput(Wake wake, void* ctx) {
  readable = false;
  WaitThen(WaitFor::kInput, wake, ctx);
}

void Loop::Socket::WaitThen(WaitFor what, Wake wake, void* ctx) {
  SERVICE_CHECK(wake_ == nullptr, "a socket has one wait at a time");
  wake_ = wake;
  wakeCtx_ = ctx;
  if (what == WaitFor::kInput) {
    wantRead = true;
    if (inputReady()) {
      loop_->Queue(*this);
    } else {
      loop_->Watch(*this, fd_, what);
    }
  } else {
    wantWrite = true;
    if (writable) {
      loop_->Queue(*this);
    } else {
      loop_->Watch(*this, fd_, what);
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
