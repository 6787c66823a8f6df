#include "lib/http/server/conn_socket.h"

#if !defined(_WIN32)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace lib::http {

net::Transfer ConnSocket::Receive(char* data, std::size_t size) {
  const net::Transfer t = net::Receive(fd_, data, size);
  // A read that found less than it asked for emptied the socket: what arrives later brings an
  // event of its own.
  if (t.status == net::TransferStatus::kWouldBlock ||
      (t.status == net::TransferStatus::kDone && t.bytes < size))
    readable = false;
  // Nothing left once the input has ended is the end itself; a wait would only end at once
  // again.
  if (t.status == net::TransferStatus::kWouldBlock && inputEnded)
    return {net::TransferStatus::kEnded, 0};
  return t;
}

net::Transfer ConnSocket::Send(const char* data, std::size_t size) {
  const net::Transfer t = net::Send(fd_, data, size);
  if (t.status == net::TransferStatus::kWouldBlock ||
      (t.status == net::TransferStatus::kDone && t.bytes < size))
    writable = false;
  return t;
}

void ConnSocket::Cancel() {
  if (complete_ == nullptr) return;
  cancelled_ = true;
  loop_->Queue(*this);
}

void ConnSocket::complete(const asio::error_code* ec) {
  auto* const f = complete_;
  complete_ = nullptr;
  wantRead = wantWrite = false;
  f(handler_, ec);  // may free this
}

void ConnSocket::OnReady() {
  if (complete_ == nullptr) return;
  asio::error_code ec;
  if (cancelled_) ec = asio::error::operation_aborted;
  cancelled_ = false;
  complete(&ec);
}

void ConnSocket::DropWait() noexcept {
  loop_->Unqueue(*this);
  cancelled_ = false;
  if (complete_ != nullptr) complete(nullptr);
}

bool ConnSocket::ShutdownSend() {
  return ::shutdown(fd_, SHUT_WR) == 0;
}

void ConnSocket::SetNoDelay() {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

asio::ip::tcp::endpoint EndpointOf(net::NativeSocket fd, EndpointSide side, asio::error_code& ec) {
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  const int rc = side == EndpointSide::kPeer ? ::getpeername(fd, ep.data(), &len)
                                             : ::getsockname(fd, ep.data(), &len);
  if (rc != 0) {
    ec = asio::error_code(errno, asio::system_category());
    return {};
  }
  ep.resize(len);
  ec = {};
  return ep;
}

asio::ip::tcp::endpoint ConnSocket::RemoteEndpoint(asio::error_code& ec) const {
  return EndpointOf(fd_, EndpointSide::kPeer, ec);
}

void ConnSocket::Close() noexcept {
  if (fd_ < 0) return;
  net::CloseSocket(fd_);
  fd_ = -1;
  // A pending wait ends, as with any cancel.
  if (complete_ != nullptr) {
    cancelled_ = true;
    loop_->Queue(*this);
  } else {
    loop_->Unqueue(*this);
  }
}

}  // namespace lib::http

#endif
