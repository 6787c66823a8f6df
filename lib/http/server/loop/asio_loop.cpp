#include "lib/http/server/loop/asio_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "lib/logging/thread_guard.h"

#if defined(_WIN32)
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace lib::http {
namespace {

using AsioSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// A registered socket: its Asio socket, whose the descriptor now is, and the one readiness wait
// of each direction that may be pending. Shared with the pending waits' handlers, which may end
// after the loop forgot it.
struct Entry {
  explicit Entry(asio::io_context& ctx) : socket(ctx) {}
  AsioSocket socket;
  Loop::Source* source = nullptr;  // none once forgotten
  bool readWait = false;
  bool writeWait = false;
};

}  // namespace

#if defined(_WIN32)
// Windows answers a readiness wait on a listening socket with a failed zero-byte receive, so
// the loop's listening socket is watched by a thread of its own, which waits in select() for a
// connection each time the loop asks, and tells the loop. The socket is bound to no completion
// port: what it accepts is bound to none either, and may go to any worker.
class ListenerWatch {
 public:
  ListenerWatch(net::NativeSocket fd, asio::io_context& ctx, std::function<void()> ready)
      : fd_(fd),
        ctx_(ctx),
        ready_(std::move(ready)),
        thread_([this] { logging::GuardThread("listener watch thread", [this] { run(); }); }) {}
  ~ListenerWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  net::NativeSocket fd() const { return fd_; }
  void Want() {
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
#endif

struct AsioLoop::Impl {
  // Run by this loop's thread alone; other threads post to it, so it keeps its locks.
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::unordered_map<net::NativeSocket, std::shared_ptr<Entry>> entries;
  std::atomic<bool> woken{false};
  int error = 0;
#if defined(_WIN32)
  std::unique_ptr<ListenerWatch> listener;
#endif

  Entry* find(net::NativeSocket fd) {
    const auto it = entries.find(fd);
    return it == entries.end() ? nullptr : it->second.get();
  }
};

std::unique_ptr<Loop> MakeLoop() {
  return std::make_unique<AsioLoop>();
}

AsioLoop::AsioLoop() : impl_(std::make_unique<Impl>()) {
  // Asio makes its reactor, with descriptors of its own, when the first socket needs it: made
  // now, a shortage of descriptors is a failure to start rather than an exception later.
  try {
    AsioSocket first(impl_->ctx);
  } catch (const std::system_error& e) {
    impl_->error = e.code().value() != 0 ? e.code().value() : EMFILE;
  } catch (const std::bad_alloc&) {
    impl_->error = ENOMEM;
  }
}

int AsioLoop::error() const {
  return impl_->error;
}

AsioLoop::~AsioLoop() {
#if defined(_WIN32)
  impl_->listener.reset();
#endif
  // Ends every pending wait and runs the handlers, so nothing is left that refers to a socket
  // once the io_context goes.
  for (auto& [fd, e] : impl_->entries) {
    e->source = nullptr;
    asio::error_code ignored;
    e->socket.close(ignored);
  }
  impl_->entries.clear();
  impl_->work.reset();
  impl_->ctx.restart();
  impl_->ctx.poll();
}

int AsioLoop::Register(net::NativeSocket fd, Source& s, bool listening) {
  try {
#if defined(_WIN32)
    if (listening) {
      Source* source = &s;
      impl_->listener = std::make_unique<ListenerWatch>(fd, impl_->ctx, [this, fd, source] {
        if (impl_->listener && impl_->listener->fd() == fd) Ready(*source, true, false, false);
      });
      return 0;
    }
#else
    (void)listening;
#endif
    auto e = std::make_shared<Entry>(impl_->ctx);
    asio::error_code ec;
    e->socket.assign(net::IsIPv6(fd) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return ec.value() != 0 ? ec.value() : -1;
    e->source = &s;
    impl_->entries[fd] = std::move(e);
    return 0;
  } catch (const std::system_error& e) {
    // No thread for the listener's watch.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void AsioLoop::Unregister(net::NativeSocket fd) {
#if defined(_WIN32)
  if (impl_->listener && impl_->listener->fd() == fd) {
    impl_->listener.reset();
    return;
  }
#endif
  // The socket stays this loop's until it closes; only its waits end.
  if (Entry* e = impl_->find(fd)) {
    asio::error_code ignored;
    e->socket.cancel(ignored);
  }
}

void AsioLoop::Watch(net::NativeSocket fd, WaitFor what) {
#if defined(_WIN32)
  if (impl_->listener && impl_->listener->fd() == fd) {
    impl_->listener->Want();
    return;
  }
#endif
  const auto it = impl_->entries.find(fd);
  if (it == impl_->entries.end()) return;
  Entry& e = *it->second;
  bool& pending = what == WaitFor::kInput ? e.readWait : e.writeWait;
  if (pending) return;
  try {
    e.socket.async_wait(
        what == WaitFor::kInput ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [this, entry = it->second, what](const asio::error_code& ec) {
          (what == WaitFor::kInput ? entry->readWait : entry->writeWait) = false;
          if (entry->source == nullptr || ec == asio::error::operation_aborted) return;
          // A failed wait is the socket's failure: the next call says what it was.
          const bool input = what == WaitFor::kInput;
          Ready(*entry->source, input, !input || bool(ec), bool(ec));
        });
    pending = true;
  } catch (const std::bad_alloc&) {
    // No memory to wait with: the socket counts as failed, and its owner lets it go.
    if (e.source != nullptr) Ready(*e.source, false, true, true);
  }
}

IoResult AsioLoop::Receive(net::NativeSocket fd, std::span<char> room) {
  return ToIo(net::Receive(fd, room.data(), room.size()));
}

IoResult AsioLoop::Send(net::NativeSocket fd, std::string_view bytes) {
  return ToIo(net::Send(fd, bytes.data(), bytes.size()));
}

bool AsioLoop::ShutdownSend(net::NativeSocket fd) {
  Entry* e = impl_->find(fd);
  if (e == nullptr) return false;
  asio::error_code ec;
  e->socket.shutdown(asio::socket_base::shutdown_send, ec);
  return !ec;
}

void AsioLoop::ShutdownBoth(net::NativeSocket fd) {
  net::ShutdownBoth(fd);
}

void AsioLoop::SetNoDelay(net::NativeSocket fd) {
  if (Entry* e = impl_->find(fd)) {
    asio::error_code ignored;
    e->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

std::string AsioLoop::PeerText(net::NativeSocket fd) {
  return net::AddressOf(fd, net::SocketEnd::kPeer);
}

void AsioLoop::Close(net::NativeSocket fd) noexcept {
#if defined(_WIN32)
  if (impl_->listener && impl_->listener->fd() == fd) impl_->listener.reset();
#endif
  const auto it = impl_->entries.find(fd);
  if (it == impl_->entries.end()) {
    net::CloseSocket(fd);
    return;
  }
  // The Asio socket owns the descriptor now; its pending waits end as aborted.
  it->second->source = nullptr;
  asio::error_code ignored;
  it->second->socket.close(ignored);
  impl_->entries.erase(it);
}

bool AsioLoop::poll(Clock::duration timeout) {
  asio::io_context& ctx = impl_->ctx;
  if (!impl_->woken.load()) {
    if (timeout < Clock::duration::zero()) {
      ctx.run_one();
    } else if (timeout > Clock::duration::zero()) {
      ctx.run_one_for(timeout);
    }
  }
  // A wake-up stops the io_context's run; whatever else has come meanwhile runs now.
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
  if (ctx.stopped()) ctx.restart();
  return impl_->woken.exchange(false);
}

void AsioLoop::wake() {
  // Stopping the run allocates nothing, so a stop works even out of memory.
  impl_->woken.store(true);
  impl_->ctx.stop();
}

}  // namespace lib::http
