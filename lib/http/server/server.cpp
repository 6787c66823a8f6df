#include "lib/http/server/server.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <new>
#include <system_error>

#include "lib/http/server/accept_balance.h"
#include "lib/http/server/heap.h"
#include "lib/http/server/server_impl.h"
#include "lib/http/server/worker.h"
#include "lib/net/address.h"
#include "lib/net/listen.h"
#include "lib/net/socket.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

// Closes listeners whose loops have not started.
void closeAll(const std::vector<Listening>& ls) {
  for (const Listening& l : ls)
    l.CloseUnstarted();
}

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>(options_.headMemoryBytes != 0
                                       ? options_.headMemoryBytes
                                       : HeadMemory::For(net::ProcessMemoryLimit()))) {}

Server::~Server() = default;

HeadMemory::Figures Server::HeadMemoryFigures() const {
  return impl_->headMemory.figures();
}

std::vector<std::size_t> Server::OpenConnsPerWorker() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::size_t> open;
  for (const auto& w : impl_->workers)
    open.push_back(w->openConns());
  return open;
}

std::size_t Server::WorkerCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

CounterTotals Server::Totals() const {
  std::lock_guard lock(impl_->mu);
  CounterTotals totals;
  for (const auto& w : impl_->workers)
    totals.AddFrom(w->counters());
  return totals;
}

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
      const std::size_t n = options_.workers != 0 ? options_.workers : net::UsableCpuCount();
      // A worker that cannot be made or started (no memory, no thread) fails the run.
      try {
        for (std::size_t i = 0; i < n; ++i) {
          impl_->workers.push_back(std::make_unique<Worker>(*this, impl_->headMemory));
          if (const int err = impl_->workers.back()->error(); err != 0 && impl_->workerError == 0)
            impl_->workerError = err;
          impl_->workers.back()->Start();
        }
      } catch (const std::system_error& e) {
        if (impl_->workerError == 0)
          impl_->workerError = e.code().value() != 0 ? e.code().value() : EAGAIN;
      } catch (const std::bad_alloc&) {
        if (impl_->workerError == 0) impl_->workerError = ENOMEM;
      }
    });
    if (impl_->workerError != 0) {
      net::CloseSocket(l.fd);
      return {RunResult::Kind::kFailure,
              "listen tcp " + options_.addr + ": " + net::SystemErrorText(impl_->workerError)};
    }
  }

  std::vector<Listening> mine;
  std::string error;  // why the accept loops could not be set up
  const auto balance = std::make_shared<AcceptBalance>();
  if (impl_->workers.front()->loop().SharesListener()) {
    // Each worker accepts on a descriptor of its own of the one listening socket, which closes
    // when the last of them does.
    for (auto& w : impl_->workers) {
      const net::NativeSocket fd = net::DuplicateSocket(l.fd);
      if (fd == net::kInvalidSocket) {
        error = net::SystemErrorText(errno);
        break;
      }
      mine.push_back(Listening::OnWorker(*w, fd, balance));
    }
    net::CloseSocket(l.fd);
  } else {
    // One accept loop, on the first worker, hands the connections to the others.
    mine.push_back(Listening::OnWorker(*impl_->workers.front(), l.fd, balance));
  }
  if (!error.empty()) {
    closeAll(mine);
    return {RunResult::Kind::kFailure, "listen tcp " + options_.addr + ": " + error};
  }
  const std::string where = mine.front().LocalAddress();
  {
    std::lock_guard lock(impl_->mu);
    // Tested under the lock the shutdown takes, so no loop starts once it has begun.
    if (shuttingDown()) {
      closeAll(mine);
      return {RunResult::Kind::kServerClosed, {}};
    }
    impl_->listeners.insert(impl_->listeners.end(), mine.begin(), mine.end());
    ++impl_->acceptLoops;
  }

  // The accept loops end on their workers' threads, and this thread waits for the last. Their
  // ends touch what this call owns (mine, result, running) only under the server's lock and
  // until the count reaches zero; the lock and the condition belong to the server, which
  // outlives its workers' threads. So this call may return, and its frame go, as soon as the
  // last end has let go of the lock.
  RunResult result{RunResult::Kind::kServerClosed, {}};
  std::size_t running = mine.size();
  for (const Listening& listening : mine) {
    listening.Start(*this, where, [this, listening, &mine, &result, &running](RunResult end) {
      listening.CloseNow();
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
      if (--running == 0) impl_->loopEnded.notify_all();
    });
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->loopEnded.wait(lock, [&running] { return running == 0; });
    --impl_->acceptLoops;
  }
  impl_->loopEnded.notify_all();
  return result;
}

}  // namespace lib::http
