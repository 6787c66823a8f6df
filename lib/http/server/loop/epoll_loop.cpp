#include "lib/http/server/loop/epoll_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lib::http {
namespace {

// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 128;

}  // namespace

std::unique_ptr<Loop> MakeLoop() {
  return std::make_unique<EpollLoop>();
}

EpollLoop::EpollLoop() {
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

EpollLoop::~EpollLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

Outcome EpollLoop::Register(net::NativeSocket fd, Source& s, bool listening) {
  // A listening socket is level-triggered: each wait tells whether a connection is still
  // pending, so the accept loop takes one per event and never calls accept to find the queue
  // empty, as an edge-triggered registration needs after every event.
  epoll_event ev{};
  ev.events = listening ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  // A kernel older than exclusive wake-ups: every loop wakes, and all but one find nothing.
  if (listening && errno == EINVAL) {
    ev.events = EPOLLIN;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  }
  return net::SystemFailure(errno);
}

void EpollLoop::Unregister(net::NativeSocket fd) {
  epoll_event ev{};
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void EpollLoop::Watch(Source& s, net::NativeSocket fd, WaitFor what) {
  // Input is reported from the registration on; room from the first wait for it on, as most
  // replies go out whole and never wait (an EPOLLOUT in every registration puts each new
  // connection on the ready list at once, and every acknowledgement of its reply wakes the
  // set). The change reports room at once if it is there already.
  if (what != WaitFor::kRoom || RoomWatched(s)) return;
  MarkRoomWatched(s);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  // Changing a registered descriptor's events allocates nothing, and the descriptor is open
  // while its socket waits: this cannot fail.
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void EpollLoop::Close(net::NativeSocket fd) noexcept {
  // Closing the last descriptor of a socket takes it out of the set.
  net::CloseSocket(fd);
}

void EpollLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool EpollLoop::poll(Clock::duration timeout) {
  int ms = -1;
  if (timeout >= Clock::duration::zero()) {
    // Rounded up, so the loop does not wake just before the deadline and spin.
    const auto up = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    ms = up > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(up);
  }
  epoll_event events[kEventsPerWait];
  const int n = ::epoll_wait(epfd_, events, kEventsPerWait, ms);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = events[i].events;
    auto* s = static_cast<Source*>(events[i].data.ptr);
    if (s == nullptr) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
      woken = true;
      continue;
    }
    // An error or a hang-up makes both directions ready: the next call says what happened.
    Ready(*s, (e & EPOLLIN) != 0, (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0,
          (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }
  return woken;
}

}  // namespace lib::http
