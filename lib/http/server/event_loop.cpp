#include "lib/http/server/event_loop.h"

#if !defined(_WIN32)

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace lib::http {
namespace {

// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 128;

}  // namespace

EventLoop::EventLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    error_ = errno;
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    error_ = errno;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) error_ = errno;
}

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

int EventLoop::Add(int fd, Source& s, bool exclusive) {
  epoll_event ev{};
  ev.events =
      exclusive ? EPOLLIN | EPOLLET | EPOLLEXCLUSIVE : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  // A kernel older than exclusive wake-ups: every loop wakes, and all but one find nothing.
  if (exclusive && errno == EINVAL) return Add(fd, s, false);
  return errno;
}

void EventLoop::Remove(int fd) {
  epoll_event ev{};
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void EventLoop::Queue(Source& s) {
  if (s.queued_) return;
  s.queued_ = true;
  s.nextReady_ = nullptr;
  s.prevReady_ = readyTail_;
  (readyTail_ != nullptr ? readyTail_->nextReady_ : readyHead_) = &s;
  readyTail_ = &s;
  ++readyCount_;
}

void EventLoop::Unqueue(Source& s) noexcept {
  if (!s.queued_) return;
  (s.prevReady_ != nullptr ? s.prevReady_->nextReady_ : readyHead_) = s.nextReady_;
  (s.nextReady_ != nullptr ? s.nextReady_->prevReady_ : readyTail_) = s.prevReady_;
  s.prevReady_ = s.nextReady_ = nullptr;
  s.queued_ = false;
  --readyCount_;
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> f) {
  {
    std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(f));
  }
  wake();
}

void EventLoop::Stop() {
  stopping_.store(true);
  wake();
}

void EventLoop::runPosted() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMu_);
    batch.swap(posted_);
  }
  for (auto& f : batch)
    f();
}

int EventLoop::waitTimeout(Deadlines& deadlines) const {
  if (readyHead_ != nullptr) return 0;
  const Deadlines::Clock::time_point next = deadlines.Earliest();
  if (next == Deadlines::Clock::time_point::max()) return -1;
  const auto left = next - Deadlines::Clock::now();
  if (left <= Deadlines::Clock::duration::zero()) return 0;
  // Rounded up, so the loop does not wake just before the deadline and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(ms);
}

void EventLoop::runReady() {
  // What was queued before this pass; what its calls queue waits for the next one.
  for (std::size_t n = readyCount_; n > 0 && readyHead_ != nullptr; --n) {
    Source& s = *readyHead_;
    Unqueue(s);
    s.OnReady();
  }
}

// One pass, in order:
//   1. wait for events: for as long as the earliest deadline allows, not at all while anything
//      is ready;
//   2. take in what the events tell of each socket (what it may read or write, the end of its
//      input), queuing those whose wait it ends;
//   3. run what other threads posted, once the batch is taken in: what it closes is then in no
//      batch;
//   4. fire the deadlines that are due (which may end waits, queuing them);
//   5. call what is on the ready list, in the order it came there; what they queue waits for
//      the next pass, so a connection that is always ready runs once a pass, not before others.
void EventLoop::Run(Deadlines& deadlines) {
  if (error_ != 0) return;  // the server reports it and does not start
  epoll_event events[kEventsPerWait];
  while (!stopping_.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(epfd_, events, kEventsPerWait, waitTimeout(deadlines));
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Source*>(events[i].data.ptr);
      const std::uint32_t e = events[i].events;
      if (s == nullptr) {
        woken = true;
        continue;
      }
      if ((e & EPOLLIN) != 0) s->readable = true;
      // The end of the input stays known apart from the bytes before it. An error or a
      // hang-up makes both directions ready: the next call says what happened.
      if ((e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) s->inputEnded = true;
      if ((e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) s->writable = true;
      if ((s->wantRead && s->inputReady()) || (s->wantWrite && s->writable)) Queue(*s);
    }
    if (woken) runPosted();
    deadlines.ExpireDue(Deadlines::Clock::now());
    runReady();
  }
}

}  // namespace lib::http

#endif
