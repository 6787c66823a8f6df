#include "lib/http/server/conn_socket.h"

namespace lib::http {
namespace {

IoResult fromTransfer(const net::Transfer& t) {
  switch (t.status) {
    case net::TransferStatus::kDone:
      return {Io::kDone, t.bytes};
    case net::TransferStatus::kWouldBlock:
      return {Io::kWouldBlock, 0};
    case net::TransferStatus::kEnded:
      return {Io::kEnded, 0};
    case net::TransferStatus::kFailed:
      break;
  }
  return {Io::kFailed, 0};
}

}  // namespace
}  // namespace lib::http

#if !defined(_WIN32)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace lib::http {

IoResult ConnSocket::Receive(std::span<char> room) {
  const IoResult r = fromTransfer(net::Receive(fd_, room.data(), room.size()));
  // A read that found less than it asked for emptied the socket: what arrives later brings an
  // event of its own.
  if (r.io == Io::kWouldBlock || (r.io == Io::kDone && r.bytes < room.size())) readable = false;
  // Nothing left once the input has ended is the end itself; a wait would only end at once
  // again.
  if (r.io == Io::kWouldBlock && inputEnded) return {Io::kEnded, 0};
  return r;
}

IoResult ConnSocket::Send(std::string_view bytes) {
  const IoResult r = fromTransfer(net::Send(fd_, bytes.data(), bytes.size()));
  if (r.io == Io::kWouldBlock || (r.io == Io::kDone && r.bytes < bytes.size())) writable = false;
  return r;
}

void ConnSocket::WaitThen(WaitFor what, Wake wake, void* ctx) {
  wake_ = wake;
  wakeCtx_ = ctx;
  if (what == WaitFor::kInput) {
    wantRead = true;
    if (inputReady()) loop_->Queue(*this);
  } else {
    wantWrite = true;
    if (writable) loop_->Queue(*this);
  }
}

void ConnSocket::Cancel() {
  if (wake_ == nullptr) return;
  cancelled_ = true;
  loop_->Queue(*this);
}

void ConnSocket::complete(Io outcome) {
  const Wake wake = wake_;
  wake_ = nullptr;
  wantRead = wantWrite = false;
  wake(wakeCtx_, outcome);  // may free this
}

void ConnSocket::OnReady() {
  if (wake_ == nullptr) return;
  const Io outcome = cancelled_ ? Io::kCancelled : Io::kDone;
  cancelled_ = false;
  complete(outcome);
}

void ConnSocket::DropWait() noexcept {
  loop_->Unqueue(*this);
  cancelled_ = false;
  wake_ = nullptr;
  wantRead = wantWrite = false;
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
  if (wake_ != nullptr) {
    cancelled_ = true;
    loop_->Queue(*this);
  } else {
    loop_->Unqueue(*this);
  }
}

}  // namespace lib::http

#else

namespace lib::http {

IoResult ConnSocket::Receive(std::span<char> room) {
  return fromTransfer(net::Receive(native(), room.data(), room.size()));
}

IoResult ConnSocket::Send(std::string_view bytes) {
  return fromTransfer(net::Send(native(), bytes.data(), bytes.size()));
}

}  // namespace lib::http

#endif
