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

#include "lib/http/server/loop/asio_listener.h"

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

struct AsioLoop::Impl {
  // Run by this loop's thread alone; other threads post to it, so it keeps its locks.
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::unordered_map<net::NativeSocket, std::shared_ptr<Entry>> entries;
  std::atomic<bool> woken{false};
  int error = 0;
  std::unique_ptr<ListenerWatch> listener;  // where the platform needs one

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

Outcome AsioLoop::startup() const {
  return impl_->error != 0 ? net::SystemFailure(impl_->error) : Outcome{};
}

AsioLoop::~AsioLoop() {
  impl_->listener.reset();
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

Outcome AsioLoop::Register(net::NativeSocket fd, Source& s, bool listening) {
  try {
    if (listening) {
      Source* source = &s;
      impl_->listener = ListenerWatch::For(fd, impl_->ctx, [this, fd, source] {
        if (impl_->listener && impl_->listener->fd() == fd) Ready(*source, true, false, false);
      });
      if (impl_->listener) return {};
    }
    auto e = std::make_shared<Entry>(impl_->ctx);
    asio::error_code ec;
    e->socket.assign(net::IsIPv6(fd) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return net::SystemFailure(ec.value());
    e->source = &s;
    impl_->entries[fd] = std::move(e);
    return {};
  } catch (const std::system_error& e) {
    // No thread for the listener's watch.
    return net::SystemFailure(e.code().value() != 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return net::SystemFailure(ENOMEM);
  }
}

void AsioLoop::Unregister(net::NativeSocket fd) {
  if (impl_->listener && impl_->listener->fd() == fd) {
    impl_->listener.reset();
    return;
  }
  // The socket stays this loop's until it closes; only its waits end.
  if (Entry* e = impl_->find(fd)) {
    asio::error_code ignored;
    e->socket.cancel(ignored);
  }
}

void AsioLoop::Watch(Source&, net::NativeSocket fd, WaitFor what) {
  if (impl_->listener && impl_->listener->fd() == fd) {
    impl_->listener->Want();
    return;
  }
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

void AsioLoop::Close(net::NativeSocket fd) noexcept {
  if (impl_->listener && impl_->listener->fd() == fd) impl_->listener.reset();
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
