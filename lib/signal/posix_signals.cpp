// POSIX notification: a signal handler that marks the signal pending and writes one byte to a
// pipe, which the delivery task reads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "lib/signal/platform_signals.h"
#include "lib/signal/signal_numbers.h"

namespace lib::signal::detail {

static_assert(SIGINT == kInterrupt && SIGTERM == kTerminate);
static_assert(NSIG <= kMaxSignalNumber + 1);

namespace {

// Bytes taken from the pipe per read; one byte per wake-up is enough, the rest only drains.
constexpr std::size_t kDrainBytes = 64;
// Pause before retrying a pipe read that failed unexpectedly, so that it cannot spin.
constexpr std::chrono::milliseconds kReadRetryPause{10};

// Read by the handler, hence atomics; set once, under the delivery lock, before any handler
// is installed.
std::atomic<int> wakeReadFd{-1};
std::atomic<int> wakeWriteFd{-1};

// The actions the signals had before we caught them; touched only under the delivery lock.
struct sigaction previousActions[kMaxSignalNumber + 1];

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  MarkPending(sig);
  errno = savedErrno;
}

bool setFdFlag(int fd, int getCmd, int setCmd, int flag) {
  const int flags = ::fcntl(fd, getCmd);
  return flags >= 0 && ::fcntl(fd, setCmd, flags | flag) == 0;
}

}  // namespace

bool OpenWakeChannel() {
  if (wakeWriteFd.load() >= 0) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The write end never blocks a handler: a full pipe already holds a wake-up.
  const bool ok = setFdFlag(fds[0], F_GETFD, F_SETFD, FD_CLOEXEC) &&
                  setFdFlag(fds[1], F_GETFD, F_SETFD, FD_CLOEXEC) &&
                  setFdFlag(fds[1], F_GETFL, F_SETFL, O_NONBLOCK);
  if (!ok) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  wakeReadFd.store(fds[0]);
  wakeWriteFd.store(fds[1]);
  return true;
}

void Wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wakeWriteFd.load(), &byte, 1);
}

void WaitForWake() {
  char buffer[kDrainBytes];
  for (;;) {
    const ssize_t n = ::read(wakeReadFd.load(), buffer, sizeof buffer);
    if (n > 0) return;
    if (n < 0 && errno == EINTR) continue;
    // Cannot happen while the pipe stays open; a delivery pass costs nothing, a spin would.
    std::this_thread::sleep_for(kReadRetryPause);
    return;
  }
}

bool CatchSignal(int sig) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(sig, &action, &previousActions[sig]) == 0;
}

void ReleaseSignal(int sig) {
  ::sigaction(sig, &previousActions[sig], nullptr);
}

}  // namespace lib::signal::detail
