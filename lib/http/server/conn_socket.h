// A connection's socket as its connection uses it: reads and writes that never block, and one
// wait at a time for input or for room, which a task awaits or a plain callback gets. On POSIX
// it is registered once in its worker's event loop and keeps its own readiness; on Windows it is
// an Asio socket.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "lib/http/server/event_loop.h"
#include "lib/http/server/loop/io.h"
#include "lib/net/socket.h"

namespace lib::http {

// A worker's executor, and the Asio socket type bound to it with no type-erased executor.
using WorkerExecutor = asio::io_context::executor_type;
using WorkerSocket = asio::basic_stream_socket<asio::ip::tcp, WorkerExecutor>;

enum class WaitFor : std::uint8_t { kInput, kRoom };

// What a wait without a task calls when it ends: with kDone when what it waited for may be
// there, kCancelled when Cancel or Close ended it.
using Wake = void (*)(void* ctx, Io outcome);

// A wait on a socket as a task awaits it: co_await gives kDone or kCancelled.
template <class Socket>
struct SocketWait {
  Socket& socket;
  WaitFor what;
  Io outcome = Io::kDone;
  std::coroutine_handle<> task;

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    task = h;
    socket.WaitThen(what, &resume, this);
  }
  Io await_resume() noexcept { return outcome; }
  static void resume(void* self, Io outcome) {
    auto* w = static_cast<SocketWait*>(self);
    w->outcome = outcome;
    w->task.resume();
  }
};

#if !defined(_WIN32)

// The address of the socket fd's own end, or of its peer's; on failure sets ec.
enum class EndpointSide : std::uint8_t { kLocal, kPeer };
asio::ip::tcp::endpoint EndpointOf(net::NativeSocket fd, EndpointSide side, asio::error_code& ec);

class ConnSocket final : public EventLoop::Source {
 public:
  ConnSocket(EventLoop& loop, net::NativeSocket fd) : loop_(&loop), fd_(fd) {}
  ~ConnSocket() { Close(); }
  ConnSocket(const ConnSocket&) = delete;
  ConnSocket& operator=(const ConnSocket&) = delete;

  // Registers the socket in its loop, once it is at its final address. Returns errno or 0.
  int Register() { return loop_->Add(fd_, *this); }

  net::NativeSocket native() const { return fd_; }
  IoResult Receive(std::span<char> room);
  IoResult Send(std::string_view bytes);

  // Waits until the socket is ready for what; the task goes on from the loop, never from here.
  // At most one wait at a time.
  SocketWait<ConnSocket> Wait(WaitFor what) { return {*this, what, Io::kDone, {}}; }
  // The same without a task: wake(ctx, outcome) is called from the loop.
  void WaitThen(WaitFor what, Wake wake, void* ctx);
  // Ends the pending wait, if any, with kCancelled.
  void Cancel();
  // Forgets the pending wait without ending it: the loop that would have ended it has ended.
  void DropWait() noexcept;

  // Ends the sending side; false when that failed.
  bool ShutdownSend();
  void SetNoDelay();
  asio::ip::tcp::endpoint RemoteEndpoint(asio::error_code& ec) const;
  // Closes the socket, which leaves the loop's set with it; a pending wait is cancelled.
  void Close() noexcept;

 private:
  void complete(Io outcome);
  void OnReady() override;

  EventLoop* loop_;
  net::NativeSocket fd_;
  bool cancelled_ = false;
  Wake wake_ = nullptr;  // the pending wait's, if any
  void* wakeCtx_ = nullptr;
};

#else

class ConnSocket {
 public:
  explicit ConnSocket(WorkerSocket socket) : socket_(std::move(socket)) {}

  int Register() { return 0; }
  net::NativeSocket native() { return socket_.native_handle(); }
  IoResult Receive(std::span<char> room);
  IoResult Send(std::string_view bytes);
  SocketWait<ConnSocket> Wait(WaitFor what) { return {*this, what, Io::kDone, {}}; }
  void WaitThen(WaitFor what, Wake wake, void* ctx) {
    socket_.async_wait(
        what == WaitFor::kInput ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [wake, ctx](const asio::error_code& ec) {
          wake(ctx, ec == asio::error::operation_aborted ? Io::kCancelled : Io::kDone);
        });
  }
  void Cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
  // A pending handler goes with the io_context, uncalled.
  void DropWait() noexcept {}
  bool ShutdownSend() {
    asio::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    return !ec;
  }
  void SetNoDelay() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  asio::ip::tcp::endpoint RemoteEndpoint(asio::error_code& ec) const {
    return socket_.remote_endpoint(ec);
  }
  void Close() noexcept {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  WorkerSocket socket_;
};

#endif

}  // namespace lib::http
