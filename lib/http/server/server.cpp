#include "lib/http/server/server.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <new>
#include <system_error>

#include "lib/http/server/accept_balance.h"
#include "lib/http/server/server_impl.h"
#include "lib/http/server/worker.h"
#include "lib/net/address.h"
#include "lib/net/listen.h"
#include "lib/net/socket.h"
#include "lib/net/sys_error.h"
#include "lib/os/cpus.h"
#include "lib/os/heap.h"

namespace lib::http {
namespace {

void closeAll(const std::vector<Listening>& ls) {
  for (const Listening& l : ls)
    l.Close();
}

}  // namespace

HttpServer::HttpServer(Options options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>(options_.headMemoryBytes != 0
                                       ? options_.headMemoryBytes
                                       : HeadMemory::For(os::ProcessMemoryLimit()))) {}

HttpServer::~HttpServer() = default;

HeadMemory::Figures HttpServer::HeadMemoryFigures() const {
  return impl_->headMemory.figures();
}

std::vector<std::size_t> HttpServer::OpenConnsPerWorker() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::size_t> open;
  for (const auto& w : impl_->workers)
    open.push_back(w->openConns());
  return open;
}

std::size_t HttpServer::WorkerCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

CounterTotals HttpServer::Totals() const {
  std::lock_guard lock(impl_->mu);
  CounterTotals totals;
  for (const auto& w : impl_->workers)
    totals.AddFrom(w->host().counters());
  return totals;
}

// The serve operation, as its steps: listen, start the workers (once), set up an accept loop on
// each worker's descriptor of the socket, enter them into the listener set unless the stop has
// begun, and run them until they have all ended.
Outcome HttpServer::Run() {
  if (shuttingDown()) return ServerClosed();
  Result<net::Listener> l = net::OpenListener(options_.addr);
  if (!l.Ok()) return l.outcome();
  if (Outcome started = startWorkers(); !started.Ok()) {
    net::CloseSocket(l->fd);
    return listenFailure(started);
  }
  std::vector<Listening> mine;
  if (Outcome made = acceptLoopsFor(l->fd, mine); !made.Ok()) {
    closeAll(mine);
    return listenFailure(made);
  }
  if (!enterListeners(mine)) {
    closeAll(mine);
    return ServerClosed();
  }
  return runAcceptLoops(mine);
}

Outcome HttpServer::listenFailure(const Outcome& why) const {
  return {why.Kind(), "listen tcp " + options_.addr + ": " + why.Text(), why.SystemCode()};
}

Outcome HttpServer::startWorkers() {
  std::lock_guard lock(impl_->mu);
  std::call_once(impl_->startWorkers, [this] {
    os::heap::KeepFreedBlocksForReuse();
    const ConnOptions conn{.handler = options_.handler,
                           .headTimeout = options_.headTimeout,
                           .idleTimeout = options_.idleTimeout,
                           .stallTimeout = options_.stallTimeout,
                           .bodyDropTimeout = options_.bodyDropTimeout,
                           .waitingTasks = options_.waitingTasksPerWorker};
    const std::size_t n = options_.workers != 0 ? options_.workers : os::UsableCpuCount();
    // A worker that cannot be made or started (no memory, no thread) fails the run.
    try {
      for (std::size_t i = 0; i < n; ++i) {
        impl_->workers.push_back(std::make_unique<Worker>(conn, shuttingDown_, impl_->headMemory));
        if (Outcome made = impl_->workers.back()->startup();
            !made.Ok() && impl_->workersStarted.Ok())
          impl_->workersStarted = std::move(made);
        impl_->workers.back()->Start();
      }
    } catch (const std::system_error& e) {
      if (impl_->workersStarted.Ok())
        impl_->workersStarted =
            net::SystemFailure(e.code().value() != 0 ? e.code().value() : EAGAIN);
    } catch (const std::bad_alloc&) {
      if (impl_->workersStarted.Ok()) impl_->workersStarted = net::SystemFailure(ENOMEM);
    }
  });
  return impl_->workersStarted;
}

Outcome HttpServer::acceptLoopsFor(net::NativeSocket fd, std::vector<Listening>& mine) {
  const auto balance = std::make_shared<AcceptBalance>();
  if (!impl_->workers.front()->loop().SharesListener()) {
    // One accept loop, on the first worker, hands the connections to the others.
    mine.push_back(Listening::OnWorker(*impl_->workers.front(), fd, balance));
    return {};
  }
  // Each worker accepts on a descriptor of its own of the one listening socket, which closes
  // when the last of them does.
  Outcome made;
  for (auto& w : impl_->workers) {
    const net::NativeSocket dup = net::DuplicateSocket(fd);
    if (dup == net::kInvalidSocket) {
      made = net::SystemFailure(errno);
      break;
    }
    mine.push_back(Listening::OnWorker(*w, dup, balance));
  }
  net::CloseSocket(fd);
  return made;
}

bool HttpServer::enterListeners(const std::vector<Listening>& mine) {
  std::lock_guard lock(impl_->mu);
  // Tested under the lock the shutdown takes, so no loop starts once it has begun.
  if (shuttingDown()) return false;
  impl_->listeners.insert(impl_->listeners.end(), mine.begin(), mine.end());
  ++impl_->acceptLoops;
  return true;
}

Outcome HttpServer::runAcceptLoops(const std::vector<Listening>& mine) {
  // What the loops' ends, on their workers' threads, share with this call: under the
  // server's lock.
  struct Ending {
    Outcome result = ServerClosed();
    std::size_t running = 0;
  };
  const auto ending = std::make_shared<Ending>();
  ending->running = mine.size();
  const std::string where = mine.front().LocalAddress();
  for (const Listening& listening : mine) {
    listening.Start(*this, where, [this, listening, mine, ending](Outcome end) {
      listening.Close();
      std::lock_guard lock(impl_->mu);
      auto& ls = impl_->listeners;
      ls.erase(std::remove(ls.begin(), ls.end(), listening), ls.end());
      // The first failure ends serving: the other loops are closed too.
      if (ServeFailed(end) && !ServeFailed(ending->result)) {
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
