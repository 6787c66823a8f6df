#include "lib/http/server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <new>
#include <thread>

#include "lib/http/server/conn.h"
#include "lib/http/server/heap.h"
#include "lib/http/server/server_impl.h"
#include "lib/http/server/worker.h"
#include "lib/logging/logger.h"
#include "lib/net/address.h"
#include "lib/net/listen.h"
#include "lib/net/socket.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Back-off after a temporary accept failure: 5 ms, doubling, at most 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// What a failed accept means for the loop: a connection to skip, a failure that may pass (the
// process may get a descriptor back, a retry may succeed), or the end of serving.
net::AcceptFailure acceptFailure(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return net::AcceptFailure::kFatal;
  return net::ClassifyAcceptError(ec.value());
}

std::string errorText(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return net::SystemErrorText(ec.value());
  return ec.message();
}

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> runConn(std::shared_ptr<Conn> c) {
  co_await c->Run();
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Server::~Server() = default;

void Server::Track(Conn* c) {
  std::lock_guard lock(impl_->mu);
  c->prev = nullptr;
  c->next = impl_->conns;
  if (impl_->conns != nullptr) impl_->conns->prev = c;
  impl_->conns = c;
  c->tracked = true;
}

void Server::Untrack(Conn* c) {
  std::lock_guard lock(impl_->mu);
  impl_->unlink(c);
}

void Server::Impl::unlink(Conn* c) {
  if (!c->tracked) return;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (conns == c) conns = c->next;
  c->prev = c->next = nullptr;
  c->tracked = false;
}

asio::awaitable<void> Server::Impl::acceptLoop(Server& srv, asio::ip::tcp::acceptor& acceptor,
                                               const std::string& where, RunResult& result) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer sleep(acceptor.get_executor());
  for (;;) {
    Worker& worker = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    auto [ec, socket] = co_await acceptor.async_accept(worker.context(), kUseTuple);
    if (ec) {
      if (srv.shuttingDown()) {
        result = {RunResult::Kind::kServerClosed, {}};
        co_return;
      }
      const net::AcceptFailure failure = acceptFailure(ec);
      if (failure == net::AcceptFailure::kSkip) continue;
      if (failure != net::AcceptFailure::kTemporary) {
        result = {RunResult::Kind::kFailure, "accept tcp " + where + ": accept: " + errorText(ec)};
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      logging::Log("http: Accept error: %v; retrying in %v",
                   "accept tcp " + where + ": accept: " + errorText(ec), delay);
      sleep.expires_after(delay);
      co_await sleep.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    // Replies leave in one write each; nothing is gained by holding small segments back.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(srv, worker, std::move(socket));
      srv.Track(conn.get());
      asio::co_spawn(worker.context(), runConn(conn), asio::detached);
    } catch (const std::bad_alloc&) {
      // No memory for one more connection: it is dropped (its socket closes), serving goes on.
      if (conn) srv.Untrack(conn.get());
    }
  }
}

RunResult Server::Run() {
  if (shuttingDown()) return {RunResult::Kind::kServerClosed, {}};
  net::Listener l = net::OpenListener(options_.addr);
  if (l.fd == net::kInvalidSocket) return {RunResult::Kind::kFailure, l.error};

  asio::io_context ctx(1);
  asio::ip::tcp::acceptor acceptor(ctx);
  asio::error_code ec;
  acceptor.assign(l.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), l.fd, ec);
  if (ec) {
    net::CloseSocket(l.fd);
    return {RunResult::Kind::kFailure, "listen tcp " + options_.addr + ": " + errorText(ec)};
  }
  std::string where;
  {
    const asio::ip::tcp::endpoint ep = acceptor.local_endpoint(ec);
    where = net::JoinAddress(ep.address().to_string(), ep.port());
  }

  Listening listening{ctx, acceptor};
  {
    std::lock_guard lock(impl_->mu);
    // Tested under the lock the shutdown takes, so no loop starts once it has begun.
    if (shuttingDown()) {
      acceptor.close(ec);
      return {RunResult::Kind::kServerClosed, {}};
    }
    impl_->listeners.push_back(&listening);
    ++impl_->acceptLoops;
  }
  std::call_once(impl_->startWorkers, [this] {
    heap::ReturnLargeBlocksOnFree();
    const std::size_t n = net::UsableCpuCount();
    for (std::size_t i = 0; i < n; ++i) {
      impl_->workers.push_back(std::make_unique<Worker>());
      impl_->workers.back()->Start();
    }
  });

  RunResult result;
  auto guard = asio::make_work_guard(ctx);
  asio::co_spawn(ctx, impl_->acceptLoop(*this, acceptor, where, result),
                 [this, &listening, &guard, &result, &where](std::exception_ptr failure) {
                   // The loop can only end early by running out of memory; say so rather
                   // than stop accepting without a word.
                   if (failure && result.kind == RunResult::Kind::kNoError) {
                     result = {RunResult::Kind::kFailure,
                               "accept tcp " + where + ": " + exceptionText(failure)};
                   }
                   // Leave the set before the context may stop, so a shutdown that found
                   // this listener still has its close run here.
                   {
                     std::lock_guard lock(impl_->mu);
                     auto& ls = impl_->listeners;
                     ls.erase(std::remove(ls.begin(), ls.end(), &listening), ls.end());
                   }
                   guard.reset();
                 });
  ctx.run();
  acceptor.close(ec);
  {
    std::lock_guard lock(impl_->mu);
    --impl_->acceptLoops;
  }
  impl_->loopEnded.notify_all();
  return result;
}

}  // namespace lib::http
