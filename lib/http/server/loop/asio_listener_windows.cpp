#include <winsock2.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/http/server/loop/asio_listener.h"
#include "lib/logging/thread_guard.h"

namespace lib::http {
namespace {

// Windows answers a readiness wait on a listening socket with a failed zero-byte receive, so
// the loop's listening socket is watched by a thread of its own, which waits in select() for a
// connection each time the loop asks, and tells the loop. The socket is bound to no completion
// port: what it accepts is bound to none either, and may go to any worker.
class SelectWatch final : public ListenerWatch {
 public:
  SelectWatch(net::NativeSocket fd, asio::io_context& ctx, std::function<void()> ready)
      : fd_(fd),
        ctx_(ctx),
        ready_(std::move(ready)),
        thread_([this] { logging::GuardThread("listener watch thread", [this] { run(); }); }) {}
  ~SelectWatch() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  net::NativeSocket fd() const override { return fd_; }
  void Want() override {
    {
      std::lock_guard lock(mu_);
      want_ = true;
    }
    cv_.notify_one();
  }

 private:
  // A look at the socket this often, so that a stop is seen while no connection comes.
  static constexpr long kLookMicroseconds = 100'000;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return want_ || stop_; });
      if (stop_) return;
      want_ = false;
      lock.unlock();
      bool readable = false;
      while (!readable) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<SOCKET>(fd_), &set);
        timeval look{0, kLookMicroseconds};
        const int n = ::select(0, &set, nullptr, nullptr, &look);
        readable = n != 0;  // a connection, or a failure that the accept will tell
        std::lock_guard check(mu_);
        if (stop_) return;
      }
      asio::post(ctx_, ready_);
      lock.lock();
    }
  }

  net::NativeSocket fd_;
  asio::io_context& ctx_;
  std::function<void()> ready_;  // on the loop's thread
  std::mutex mu_;
  std::condition_variable cv_;
  bool want_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it runs at once
};

}  // namespace

std::unique_ptr<ListenerWatch> ListenerWatch::For(net::NativeSocket fd, asio::io_context& ctx,
                                                  std::function<void()> ready) {
  return std::make_unique<SelectWatch>(fd, ctx, std::move(ready));
}

}  // namespace lib::http
