#include "lib/http/server/loop/asio_listener.h"

namespace lib::http {

// A listening socket is waited on like any other: no watch of its own.
std::unique_ptr<ListenerWatch> ListenerWatch::For(net::NativeSocket, asio::io_context&,
                                                  std::function<void()>) {
  return nullptr;
}

}  // namespace lib::http
