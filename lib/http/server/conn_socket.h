// A connection's socket as its connection uses it: reads and writes that never block, and one
// wait at a time for input or for room, completed with an error code (operation_aborted once
// cancelled). On POSIX it is registered once in its worker's event loop and keeps its own
// readiness; on Windows it is an Asio socket.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/http/server/event_loop.h"
#include "lib/net/socket.h"

namespace lib::http {

// A worker's executor, and the Asio socket type bound to it with no type-erased executor.
using WorkerExecutor = asio::io_context::executor_type;
using WorkerSocket = asio::basic_stream_socket<asio::ip::tcp, WorkerExecutor>;

enum class WaitFor : std::uint8_t { kInput, kRoom };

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
  net::Transfer Receive(char* data, std::size_t size);
  net::Transfer Send(const char* data, std::size_t size);

  // Waits until the socket is ready for what, and calls the handler (of void(error_code))
  // from the loop, never from here. At most one wait at a time.
  template <class Token>
  auto Wait(WaitFor what, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, what](auto handler) { this->store(what, std::move(handler)); }, token);
  }
  // Ends the pending wait, if any, with operation_aborted.
  void Cancel();
  // Drops the pending wait without calling it: the loop that would have called it has ended.
  void DropWait() noexcept;

  // Ends the sending side; false when that failed.
  bool ShutdownSend();
  void SetNoDelay();
  asio::ip::tcp::endpoint RemoteEndpoint(asio::error_code& ec) const;
  // Closes the socket, which leaves the loop's set with it; a pending wait is cancelled.
  void Close() noexcept;

 private:
  // Room for the handler of a wait: a task's resumption, or a callback holding a reference.
  static constexpr std::size_t kHandlerBytes = 16;

  template <class Handler>
  void store(WaitFor what, Handler&& h) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kHandlerBytes && alignof(H) <= alignof(void*));
    ::new (static_cast<void*>(handler_)) H(std::forward<Handler>(h));
    complete_ = &completeAs<H>;
    if (what == WaitFor::kInput) {
      wantRead = true;
      if (inputReady()) loop_->Queue(*this);
    } else {
      wantWrite = true;
      if (writable) loop_->Queue(*this);
    }
  }
  // Moves the stored handler out and calls it with *ec, or only destroys it without ec.
  template <class H>
  static void completeAs(void* stored, const asio::error_code* ec) {
    H* p = static_cast<H*>(stored);
    H h(std::move(*p));
    p->~H();
    if (ec != nullptr) std::move(h)(*ec);
  }
  void complete(const asio::error_code* ec);
  void OnReady() override;

  EventLoop* loop_;
  net::NativeSocket fd_;
  bool cancelled_ = false;
  void (*complete_)(void*, const asio::error_code*) = nullptr;
  alignas(void*) unsigned char handler_[kHandlerBytes];
};

#else

class ConnSocket {
 public:
  explicit ConnSocket(WorkerSocket socket) : socket_(std::move(socket)) {}

  int Register() { return 0; }
  net::NativeSocket native() { return socket_.native_handle(); }
  net::Transfer Receive(char* data, std::size_t size) { return net::Receive(native(), data, size); }
  net::Transfer Send(const char* data, std::size_t size) { return net::Send(native(), data, size); }
  template <class Token>
  auto Wait(WaitFor what, Token&& token) {
    return socket_.async_wait(
        what == WaitFor::kInput ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        std::forward<Token>(token));
  }
  void Cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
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
