/*
 * Reads and writes the Windows socket directly through its native handle, leaving the waits to
 * Asio; elsewhere compiles to nothing.
 */
#include "lib/http/server/conn_socket.h"

#if defined(_WIN32)

namespace lib::http {

IoResult ConnSocket::Receive(std::span<char> room) {
  return ToIo(net::Receive(native(), room.data(), room.size()));
}

IoResult ConnSocket::Send(std::string_view bytes) {
  return ToIo(net::Send(native(), bytes.data(), bytes.size()));
}

}  // namespace lib::http

#endif
