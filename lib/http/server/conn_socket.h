// A connection's socket as its connection uses it: reads and writes that never block, and one
// wait at a time for input or for room, which a task awaits or a plain callback gets. On POSIX
// it is a socket of the worker's loop; on Windows an Asio socket.
#pragma once

#include "lib/http/server/loop/io.h"
#include "lib/http/server/loop/loop.h"

#if defined(_WIN32)

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/net/socket.h"

namespace lib::http {

// A worker's Asio socket, bound to its io_context with no type-erased executor.
using WorkerSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// What a connection is made from: an accepted Asio socket.
using AcceptedSocket = WorkerSocket;

class ConnSocket {
 public:
  explicit ConnSocket(WorkerSocket socket) : socket_(std::move(socket)) {}

  int Register() { return 0; }
  net::NativeSocket native() { return socket_.native_handle(); }
  IoResult Receive(std::span<char> room);
  IoResult Send(std::string_view bytes);
  SocketWait<ConnSocket> Wait(WaitFor what) { return {*this, what}; }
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
  void ShutdownBoth() { net::ShutdownBoth(native()); }
  void SetNoDelay() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  std::string PeerText() { return net::AddressOf(native(), net::SocketEnd::kPeer); }
  void Close() noexcept {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  WorkerSocket socket_;
};

}  // namespace lib::http

#else

namespace lib::http {

// What a connection is made from: an accepted descriptor.
using AcceptedSocket = net::NativeSocket;
using ConnSocket = Loop::Socket;

}  // namespace lib::http

#endif
