#include "lib/http/server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>

#include "lib/http/server/heap.h"
#include "lib/http/server/server_impl.h"
#include "lib/http/server/worker.h"
#include "lib/net/address.h"
#include "lib/net/listen.h"
#include "lib/net/socket.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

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

// Closes listeners whose loops have not started: each on its loop's thread, unless that is
// the caller's own context, which does not run yet.
void closeAll(const std::vector<Listening>& ls, asio::io_context& own) {
  std::vector<std::future<asio::error_code>> closing;
  for (const Listening& l : ls) {
    if (l.ctx == &own) {
      asio::error_code ignored;
      l.acceptor->close(ignored);
    } else {
      closing.push_back(l.RequestClose());
    }
  }
  for (auto& f : closing)
    f.wait();
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Server::~Server() = default;

RunResult Server::Run() {
  if (shuttingDown()) return {RunResult::Kind::kServerClosed, {}};
  net::Listener l = net::OpenListener(options_.addr);
  if (l.fd == net::kInvalidSocket) return {RunResult::Kind::kFailure, l.error};
  {
    std::lock_guard lock(impl_->mu);
    if (shuttingDown()) {
      net::CloseSocket(l.fd);
      return {RunResult::Kind::kServerClosed, {}};
    }
    std::call_once(impl_->startWorkers, [this] {
      heap::ReturnLargeBlocksOnFree();
      const std::size_t n = net::UsableCpuCount();
      for (std::size_t i = 0; i < n; ++i) {
        impl_->workers.push_back(std::make_unique<Worker>(*this));
        impl_->workers.back()->Start();
      }
    });
  }

  // The calling thread waits on ctx until every accept loop has ended.
  asio::io_context ctx(1);
  const asio::ip::tcp protocol = l.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  std::vector<Listening> mine;
  std::vector<Worker*> loopWorkers;
  asio::error_code ec;
  const auto addListening = [&](asio::io_context& on, net::NativeSocket fd, Worker* w) {
    auto a = std::make_shared<LoopAcceptor>(on);
    a->assign(protocol, fd, ec);
    if (ec) net::CloseSocket(fd);
    mine.push_back({&on, std::move(a)});
    loopWorkers.push_back(w);
  };
#if defined(_WIN32)
  addListening(ctx, l.fd, nullptr);
#else
  // Each worker accepts on a descriptor of its own of the one listening socket, which closes
  // when the last of them does.
  for (auto& w : impl_->workers) {
    const net::NativeSocket fd = net::DuplicateSocket(l.fd);
    if (fd == net::kInvalidSocket) {
      ec = asio::error_code(errno, asio::system_category());
      break;
    }
    addListening(w->context(), fd, w.get());
    if (ec) break;
  }
  net::CloseSocket(l.fd);
#endif
  if (ec) {
    closeAll(mine, ctx);
    return {RunResult::Kind::kFailure, "listen tcp " + options_.addr + ": " + errorText(ec)};
  }
  std::string where;
  {
    const asio::ip::tcp::endpoint ep = mine.front().acceptor->local_endpoint(ec);
    where = net::JoinAddress(ep.address().to_string(), ep.port());
  }
  {
    std::lock_guard lock(impl_->mu);
    // Tested under the lock the shutdown takes, so no loop starts once it has begun.
    if (shuttingDown()) {
      closeAll(mine, ctx);
      return {RunResult::Kind::kServerClosed, {}};
    }
    impl_->listeners.insert(impl_->listeners.end(), mine.begin(), mine.end());
    ++impl_->acceptLoops;
  }

  RunResult result{RunResult::Kind::kServerClosed, {}};
  std::size_t running = mine.size();
  auto guard = asio::make_work_guard(ctx);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const Listening listening = mine[i];
    asio::co_spawn(
        *listening.ctx,
        impl_->acceptLoop(*this, loopWorkers[i], *listening.acceptor, protocol, where),
        [this, listening, &mine, &ctx, &guard, &result, &running, &where](
            std::exception_ptr failure, RunResult end) {
          // A loop can only end early by running out of memory; say so rather than stop
          // accepting without a word.
          if (failure)
            end = {RunResult::Kind::kFailure,
                   "accept tcp " + where + ": " + exceptionText(failure)};
          asio::error_code ignored;
          listening.acceptor->close(ignored);
          {
            std::lock_guard lock(impl_->mu);
            auto& ls = impl_->listeners;
            ls.erase(std::remove(ls.begin(), ls.end(), listening), ls.end());
            // The first failure ends serving: the other loops are closed too.
            if (end.kind == RunResult::Kind::kFailure && result.kind != RunResult::Kind::kFailure) {
              result = end;
              for (const Listening& other : mine) {
                if (std::find(ls.begin(), ls.end(), other) != ls.end()) other.RequestClose();
              }
            }
          }
          asio::post(ctx, [&running, &guard] {
            if (--running == 0) guard.reset();
          });
        });
  }
  ctx.run();
  {
    std::lock_guard lock(impl_->mu);
    --impl_->acceptLoops;
  }
  impl_->loopEnded.notify_all();
  return result;
}

}  // namespace lib::http
