// Accepting connections: the accept loops, the shared pause after temporary failures, and the
// hand-over of a new connection to its worker.
#if defined(_WIN32)
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#endif

#include <algorithm>
#include <exception>
#include <new>
#include <tuple>

#include "lib/http/server/accept_balance.h"
#include "lib/http/server/conn.h"
#include "lib/http/server/server_impl.h"
#include "lib/logging/logger.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

// Back-off after a temporary accept failure: 5 ms, doubling, at most 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

}  // namespace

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

Server::Impl::Next Server::Impl::AfterFailure(net::AcceptFailure failure, const std::string& error,
                                              const std::string& where, RunResult& end,
                                              std::chrono::milliseconds& delay) {
  const std::string text = "accept tcp " + where + ": accept: " + error;
  switch (failure) {
    case net::AcceptFailure::kSkip:
      return Next::kGoOn;
    case net::AcceptFailure::kFatal:
      end = {RunResult::Kind::kFailure, text};
      return Next::kEnd;
    case net::AcceptFailure::kTemporary:
      break;
  }
  bool logIt = false;
  std::tie(delay, logIt) = pause.After(std::chrono::steady_clock::now());
  if (logIt) logging::Log("http: Accept error: %v; retrying in %v", text, delay);
  return Next::kPause;
}

bool Listening::operator==(const Listening& other) const {
#if defined(_WIN32)
  return acceptor == other.acceptor;
#else
  return loop == other.loop;
#endif
}

#if !defined(_WIN32)

// Accepts on a worker's own descriptor of the listening socket, from the worker's event loop,
// and serves what it accepts on the same thread.
class AcceptLoop final : public Loop::Source,
                         private Deadlines::Entry,
                         private AcceptBalance::Member {
 public:
  AcceptLoop(Worker& worker, net::NativeSocket fd, std::shared_ptr<AcceptBalance> balance)
      : worker_(worker), fd_(fd), balance_(std::move(balance)) {
    balance_->Add(*this);
  }
  ~AcceptLoop() {
    if (fd_ != net::kInvalidSocket) net::CloseSocket(fd_);
  }

  net::NativeSocket fd() const { return fd_; }

  // On the worker's thread: registers the socket and accepts what is pending.
  void Start(Server& srv, const std::string& where, AcceptEnded ended) {
    srv_ = &srv;
    where_ = where;
    ended_ = std::move(ended);
    if (fd_ == net::kInvalidSocket) {
      finish({RunResult::Kind::kServerClosed, {}});
      return;
    }
    // One new connection wakes one worker's loop, not every worker's.
    if (const int err = balance_->Start(*this); err != 0) {
      finish({RunResult::Kind::kFailure,
              "accept tcp " + where_ + ": epoll_ctl: " + net::SystemErrorText(err)});
      return;
    }
    registered_ = true;
    wantRead = true;
    worker_.loop().Queue(*this);
  }

  // Closes the socket; ends a running loop, as a stop does. On the worker's thread once the
  // loop started, from any thread before.
  // Returns the error text of a failed close, or "".
  std::string Close() {
    if (fd_ == net::kInvalidSocket) return {};
    if (registered_) {
      // Other descriptors of the socket would keep the registration alive.
      balance_->Stop(*this);
      worker_.loop().Unqueue(*this);
      worker_.deadlines().Clear(*this);
      registered_ = false;
    }
    net::CloseSocket(fd_);
    fd_ = net::kInvalidSocket;
    if (ended_) finish({RunResult::Kind::kServerClosed, {}});
    return {};
  }

 private:
  static constexpr int kBurst = 16;  // accepted in a row before the others run

  void OnReady() override {
    try {
      acceptBurst();
    } catch (const std::bad_alloc&) {
      pause(kMaxAcceptDelay);  // out of memory for the failure's text: try again later
    }
  }

  void acceptBurst() {
    Server::Impl& impl = *srv_->impl_;
    bool out = false;  // this worker holds too many: it leaves what is pending to another
    for (int n = 0; n < kBurst; ++n) {
      // Non-blocking and close-on-exec from the accept itself.
      const net::Accepted a = net::AcceptConnection(fd_);
      if (a.fd != net::kInvalidSocket) {
        impl.pause.Reset();
        worker_.Adopt(a.fd);
        if (out) {
          balance_->HandOver(*this);
          return;
        }
        out = !balance_->AfterAccept(*this);
        continue;
      }
      if (srv_->shuttingDown()) {
        Close();
        return;
      }
      if (net::WouldBlock(a.error)) {
        readable = false;  // the next connection brings an event
        return;
      }
      RunResult end;
      std::chrono::milliseconds delay{};
      switch (impl.AfterFailure(net::ClassifyAcceptError(a.error), net::SystemErrorText(a.error),
                                where_, end, delay)) {
        case Server::Impl::Next::kGoOn:
          continue;
        case Server::Impl::Next::kEnd:
          finish(end);
          return;
        case Server::Impl::Next::kPause:
          pause(delay);
          return;
      }
    }
    // More may be pending: after the connections of this worker have had their turn.
    if (out) {
      balance_->HandOver(*this);
    } else {
      worker_.loop().Queue(*this);
    }
  }

  std::size_t openConns() const override { return worker_.openConns(); }
  int Arm() override { return worker_.loop().Register(fd_, *this, true); }
  void Disarm() override { worker_.loop().Unregister(fd_); }

  void pause(std::chrono::milliseconds delay) {
    try {
      worker_.deadlines().Set(*this, Deadlines::Kind::kAcceptPause, worker_.Now() + delay);
      wantRead = false;
    } catch (const std::bad_alloc&) {
      worker_.loop().Queue(*this);  // no timer: try again after the others had their turn
    }
  }

  void OnDeadline(Deadlines::Kind) override {
    wantRead = true;
    worker_.loop().Queue(*this);
  }

  void finish(const RunResult& end) {
    wantRead = false;
    AcceptEnded ended = std::move(ended_);
    ended_ = nullptr;
    ended(end);  // may close this
  }

  Worker& worker_;
  net::NativeSocket fd_;
  std::shared_ptr<AcceptBalance> balance_;  // shared by the loops of one listening socket
  bool registered_ = false;
  Server* srv_ = nullptr;
  std::string where_;
  AcceptEnded ended_;
};

Listening Listening::OnWorker(Worker& worker, net::NativeSocket fd,
                              const std::shared_ptr<AcceptBalance>& balance) {
  return {&worker, std::make_shared<AcceptLoop>(worker, fd, balance)};
}

std::string Listening::LocalAddress() const {
  return net::AddressOf(loop->fd(), net::SocketEnd::kLocal);
}

void Listening::Start(Server& srv, const std::string& where, AcceptEnded ended) const {
  worker->Post([l = loop, &srv, where, ended = std::move(ended)]() mutable {
    l->Start(srv, where, std::move(ended));
  });
}

void Listening::CloseUnstarted() const {
  loop->Close();
}

void Listening::CloseNow() const {
  loop->Close();
}

std::future<std::string> Listening::RequestClose() const {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  worker->Post([l = loop, done] { done->set_value(l->Close()); });
  return result;
}

#else

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Listening Listening::OnContext(asio::io_context& ctx, asio::ip::tcp protocol, net::NativeSocket fd,
                               asio::error_code& ec) {
  auto a = std::make_shared<LoopAcceptor>(ctx);
  a->assign(protocol, fd, ec);
  if (ec) net::CloseSocket(fd);
  return {&ctx, std::move(a)};
}

std::string Listening::LocalAddress() const {
  return net::AddressOf(acceptor->native_handle(), net::SocketEnd::kLocal);
}

void Listening::Start(Server& srv, const std::string& where, AcceptEnded ended) const {
  asio::co_spawn(
      *ctx, srv.impl_->acceptLoop(srv, *acceptor, where),
      [ended = std::move(ended), where](std::exception_ptr failure, RunResult end) {
        // A loop can only end early by running out of memory; say so rather than
        // stop accepting without a word.
        if (failure)
          end = {RunResult::Kind::kFailure, "accept tcp " + where + ": " + exceptionText(failure)};
        ended(end);
      });
}

void Listening::CloseUnstarted() const {
  CloseNow();
}

void Listening::CloseNow() const {
  asio::error_code ignored;
  acceptor->close(ignored);
}

std::future<std::string> Listening::RequestClose() const {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  asio::post(*ctx, [a = acceptor, done] {
    asio::error_code ec;
    a->close(ec);
    done->set_value(ec ? ec.message() : std::string());
  });
  return result;
}

asio::awaitable<RunResult> Server::Impl::acceptLoop(Server& srv, LoopAcceptor& acceptor,
                                                    const std::string& where) {
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      sleep(acceptor.get_executor());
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
      RunResult end;
      std::chrono::milliseconds delay{};
      switch (AfterFailure(failure, system ? net::SystemErrorText(ec.value()) : ec.message(), where,
                           end, delay)) {
        case Next::kGoOn:
          continue;
        case Next::kEnd:
          co_return end;
        case Next::kPause:
          sleep.expires_after(delay);
          co_await sleep.async_wait(kUseTuple);
          continue;
      }
    }
    pause.Reset();
    // Reads and writes are tried at once and waited for only when they would block.
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    try {
      worker.Post([&worker, s = std::move(socket)]() mutable { worker.Adopt(std::move(s)); });
    } catch (const std::bad_alloc&) {
    }
  }
}

#endif

}  // namespace lib::http
