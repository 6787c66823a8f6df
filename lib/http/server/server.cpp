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

RunResult closed() {
  return {RunResult::Kind::kServerClosed, {}};
}

void closeAll(const std::vector<Listening>& ls) {
  for (const Listening& l : ls)
    l.Close();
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
    totals.AddFrom(w->host().counters());
  return totals;
}

// The serve operation, as its steps: listen, start the workers (once), set up an accept loop on
// each worker's descriptor of the socket, enter them into the listener set unless the stop has
// begun, and run them until they have all ended.
RunResult Server::Run() {
  if (shuttingDown()) return closed();
  net::Listener l = net::OpenListener(options_.addr);
  if (l.fd == net::kInvalidSocket) return {RunResult::Kind::kFailure, l.error};
  if (const int err = startWorkers(); err != 0) {
    net::CloseSocket(l.fd);
    return failure(net::SystemErrorText(err));
  }
  std::vector<Listening> mine;
  if (const int err = acceptLoopsFor(l.fd, mine); err != 0) {
    closeAll(mine);
    return failure(net::SystemErrorText(err));
  }
  if (!enterListeners(mine)) {
    closeAll(mine);
    return closed();
  }
  return runAcceptLoops(mine);
}

RunResult Server::failure(const std::string& why) const {
  return {RunResult::Kind::kFailure, "listen tcp " + options_.addr + ": " + why};
}

int Server::startWorkers() {
  std::lock_guard lock(impl_->mu);
  std::call_once(impl_->startWorkers, [this] {
    heap::ReturnLargeBlocksOnFree();
    const ConnOptions conn{.handler = options_.handler,
                           .headTimeout = options_.headTimeout,
                           .idleTimeout = options_.idleTimeout,
                           .stallTimeout = options_.stallTimeout,
                           .bodyDropTimeout = options_.bodyDropTimeout,
                           .waitingTasks = options_.waitingTasksPerWorker};
    const std::size_t n = options_.workers != 0 ? options_.workers : net::UsableCpuCount();
    // A worker that cannot be made or started (no memory, no thread) fails the run.
    try {
      for (std::size_t i = 0; i < n; ++i) {
        impl_->workers.push_back(std::make_unique<Worker>(conn, shuttingDown_, impl_->headMemory));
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
  return impl_->workerError;
}

int Server::acceptLoopsFor(net::NativeSocket fd, std::vector<Listening>& mine) {
  const auto balance = std::make_shared<AcceptBalance>();
  if (!impl_->workers.front()->loop().SharesListener()) {
    // One accept loop, on the first worker, hands the connections to the others.
    mine.push_back(Listening::OnWorker(*impl_->workers.front(), fd, balance));
    return 0;
  }
  // Each worker accepts on a descriptor of its own of the one listening socket, which closes
  // when the last of them does.
  int err = 0;
  for (auto& w : impl_->workers) {
    const net::NativeSocket dup = net::DuplicateSocket(fd);
    if (dup == net::kInvalidSocket) {
      err = errno;
      break;
    }
    mine.push_back(Listening::OnWorker(*w, dup, balance));
  }
  net::CloseSocket(fd);
  return err;
}

bool Server::enterListeners(const std::vector<Listening>& mine) {
  std::lock_guard lock(impl_->mu);
  // Tested under the lock the shutdown takes, so no loop starts once it has begun.
  if (shuttingDown()) return false;
  impl_->listeners.insert(impl_->listeners.end(), mine.begin(), mine.end());
  ++impl_->acceptLoops;
  return true;
}

RunResult Server::runAcceptLoops(const std::vector<Listening>& mine) {
  // What the loops' ends, on their workers' threads, share with this call: under the
  // server's lock.
  struct Ending {
    RunResult result = closed();
    std::size_t running = 0;
  };
  const auto ending = std::make_shared<Ending>();
  ending->running = mine.size();
  const std::string where = mine.front().LocalAddress();
  for (const Listening& listening : mine) {
    listening.Start(*this, where, [this, listening, mine, ending](RunResult end) {
      listening.Close();
      std::lock_guard lock(impl_->mu);
      auto& ls = impl_->listeners;
      ls.erase(std::remove(ls.begin(), ls.end(), listening), ls.end());
      // The first failure ends serving: the other loops are closed too.
      if (end.kind == RunResult::Kind::kFailure &&
          ending->result.kind != RunResult::Kind::kFailure) {
        ending->result = end;
        for (const Listening& other : mine) {
          if (std::find(ls.begin(), ls.end(), other) != ls.end()) other.RequestClose();
        }
      }
      if (--ending->running == 0) impl_->loopEnded.notify_all();
    });
  }
  std::unique_lock lock(impl_->mu);
  impl_->loopEnded.wait(lock, [&ending] { return ending->running == 0; });
  --impl_->acceptLoops;
  lock.unlock();
  impl_->loopEnded.notify_all();
  return ending->result;
}

}  // namespace lib::http
