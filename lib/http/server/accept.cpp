// Accepting connections: the accept loops, the shared pause after temporary failures, and the
// hand-over of a new connection to its worker.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <new>

#include "lib/http/server/conn.h"
#include "lib/http/server/server_impl.h"
#include "lib/logging/logger.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Back-off after a temporary accept failure: 5 ms, doubling, at most 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// Connections accepted in a row before the loop lets its worker's connections run.
#if !defined(_WIN32)
constexpr int kAcceptBurst = 16;
#endif

// Serves a new connection on worker, whose thread this runs on. Without memory for it, the
// connection is dropped (its socket closes) and serving goes on.
void adopt(Worker& worker, WorkerSocket socket) {
  try {
    auto conn = std::make_shared<Conn>(worker, std::move(socket));
    worker.Track(conn.get());
    Conn::Start(conn);
  } catch (const std::bad_alloc&) {
  }
}

#if !defined(_WIN32)
// Serves the accepted descriptor fd on worker, whose thread this runs on.
void adoptDescriptor(Worker& worker, asio::ip::tcp protocol, net::NativeSocket fd) {
  try {
    WorkerSocket socket(worker.context());
    asio::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      net::CloseSocket(fd);
      return;
    }
    adopt(worker, std::move(socket));
  } catch (const std::bad_alloc&) {
    net::CloseSocket(fd);  // the socket object never took it
  }
}
#endif

}  // namespace

std::future<asio::error_code> Listening::RequestClose() const {
  auto done = std::make_shared<std::promise<asio::error_code>>();
  std::future<asio::error_code> result = done->get_future();
  asio::post(*ctx, [a = acceptor, done] {
    asio::error_code ec;
    a->close(ec);
    done->set_value(ec);
  });
  return result;
}

std::pair<std::chrono::milliseconds, bool> AcceptPause::After(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now < until_) {
    return {std::chrono::ceil<std::chrono::milliseconds>(until_ - now), false};
  }
  delay_ = delay_.count() == 0 ? kFirstAcceptDelay : std::min(delay_ * 2, kMaxAcceptDelay);
  until_ = now + delay_;
  pausing_.store(true, std::memory_order_relaxed);
  return {delay_, true};
}

void AcceptPause::resetSlow() {
  std::lock_guard lock(mu_);
  delay_ = std::chrono::milliseconds{0};
  until_ = {};
  pausing_.store(false, std::memory_order_relaxed);
}

asio::awaitable<bool> Server::Impl::afterFailure(net::AcceptFailure failure,
                                                 const std::string& error, WorkerTimer& sleep,
                                                 RunResult& end, const std::string& where) {
  const std::string text = "accept tcp " + where + ": accept: " + error;
  switch (failure) {
    case net::AcceptFailure::kSkip:
      co_return true;
    case net::AcceptFailure::kFatal:
      end = {RunResult::Kind::kFailure, text};
      co_return false;
    case net::AcceptFailure::kTemporary:
      break;
  }
  const auto [delay, logIt] = pause.After(std::chrono::steady_clock::now());
  if (logIt) logging::Log("http: Accept error: %v; retrying in %v", text, delay);
  sleep.expires_after(delay);
  co_await sleep.async_wait(kUseTuple);
  co_return true;
}

#if !defined(_WIN32)

asio::awaitable<RunResult> Server::Impl::acceptLoop(Server& srv, Worker* worker,
                                                    LoopAcceptor& acceptor, asio::ip::tcp protocol,
                                                    const std::string& where) {
  WorkerTimer sleep(acceptor.get_executor());
  RunResult end;
  for (int inBurst = 0;;) {
    // Non-blocking and close-on-exec from the accept itself, served on this thread.
    const net::Accepted a = net::AcceptConnection(acceptor.native_handle());
    if (a.fd != net::kInvalidSocket) {
      pause.Reset();
      adoptDescriptor(*worker, protocol, a.fd);
      if (++inBurst == kAcceptBurst) {
        inBurst = 0;
        co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    inBurst = 0;
    if (srv.shuttingDown()) co_return RunResult{RunResult::Kind::kServerClosed, {}};
    if (net::WouldBlock(a.error)) {
      // A closed listener ends the wait at once, and the next accept says so.
      co_await acceptor.async_wait(asio::socket_base::wait_read, kUseTuple);
      continue;
    }
    if (!co_await afterFailure(net::ClassifyAcceptError(a.error), net::SystemErrorText(a.error),
                               sleep, end, where)) {
      co_return end;
    }
  }
}

#else

asio::awaitable<RunResult> Server::Impl::acceptLoop(Server& srv, Worker*, LoopAcceptor& acceptor,
                                                    asio::ip::tcp, const std::string& where) {
  WorkerTimer sleep(acceptor.get_executor());
  RunResult end;
  for (;;) {
    Worker& worker = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    WorkerSocket socket(worker.context());
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec) {
      if (srv.shuttingDown()) co_return RunResult{RunResult::Kind::kServerClosed, {}};
      const bool system = ec.category() == asio::system_category();
      const net::AcceptFailure failure =
          system ? net::ClassifyAcceptError(ec.value()) : net::AcceptFailure::kFatal;
      if (!co_await afterFailure(failure, system ? net::SystemErrorText(ec.value()) : ec.message(),
                                 sleep, end, where)) {
        co_return end;
      }
      continue;
    }
    pause.Reset();
    // Reads and writes are tried at once and waited for only when they would block.
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    try {
      asio::post(worker.context(),
                 [&worker, s = std::move(socket)]() mutable { adopt(worker, std::move(s)); });
    } catch (const std::bad_alloc&) {
    }
  }
}

#endif

}  // namespace lib::http
