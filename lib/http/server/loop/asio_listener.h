// How the Asio loop watches a listening socket. Windows answers a readiness wait on a listening
// socket with a failed zero-byte receive, so there a thread of its own waits in select() for a
// connection each time the loop asks, and tells the loop (asio_listener_windows.cpp); the socket
// is bound to no completion port, so what it accepts is bound to none either, and may go to any
// worker. Elsewhere a listening socket is waited on like any other (asio_listener_posix.cpp).
// Private to the Asio backend.
#pragma once

#include <functional>
#include <memory>

#include "lib/net/socket.h"

namespace asio {
class io_context;
}

namespace lib::http {

class ListenerWatch {
 public:
  // A watch of the listening socket fd for the loop of ctx: ready runs on the loop's thread when
  // a connection may be pending. Null where the platform needs none: the socket is then
  // registered as any other. May throw std::bad_alloc, or std::system_error without a thread.
  static std::unique_ptr<ListenerWatch> For(net::NativeSocket fd, asio::io_context& ctx,
                                            std::function<void()> ready);
  virtual ~ListenerWatch() = default;
  virtual net::NativeSocket fd() const = 0;
  // Looks for the next connection; ready runs once it may be there.
  virtual void Want() = 0;
};

}  // namespace lib::http
