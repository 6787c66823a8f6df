// The HTTP/1.1 server: listener, accept loops, worker threads with their connections, and the
// graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/http/proto/handler.h"
#include "lib/http/proto/limits.h"
#include "lib/http/server/counters.h"
#include "lib/http/server/head_memory.h"
#include "lib/net/socket.h"
#include "lib/outcome/outcome.h"

namespace lib::context {
class Context;
}

namespace lib::http {

// How serving ends when a stop began (kServerClosed): the expected end, not a failure.
inline Outcome ServerClosed() {
  return {Failure::kServerClosed, "the server is stopping"};
}
// True when serving ended for a failure of listening or accepting, not for the stop.
inline bool ServeFailed(const Outcome& end) {
  return !end.Ok() && end.Kind() != Failure::kServerClosed;
}

class AcceptLoop;
struct Listening;

class HttpServer {
 public:
  struct Options {
    std::string addr;  // listen address, "host:port"
    RequestHandler* handler = nullptr;
    std::chrono::milliseconds headTimeout{5000};
    // The waits the protocol leaves to the server, bounded as limits.h says unless set.
    std::chrono::milliseconds idleTimeout = kIdleTimeout;          // for the next request
    std::chrono::milliseconds stallTimeout = kStallTimeout;        // for a reader of a reply
    std::chrono::milliseconds bodyDropTimeout = kBodyDropTimeout;  // for an unread body
    // Kept connections per worker that may wait for their next request with their task (a
    // frame of a few hundred bytes) during the short wait; the rest park at once, and a parked
    // connection's next request starts a new task.
    std::size_t waitingTasksPerWorker = 256;
    // Worker threads; 0: one per CPU the process may run on.
    std::size_t workers = 0;
    // Bytes that the buffers of request heads may grow into, in all; 0: sized from the memory
    // the process may use (HeadMemory::For).
    std::size_t headMemoryBytes = 0;
  };

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address and serves until a shutdown begins (ServerClosed) or listening
  // or accepting fails (kBadAddress, kListen, kSystem: ServeFailed). Blocks the calling
  // thread; call it once.
  Outcome Run();

  // Stops accepting, closes idle connections and waits until the busy ones have closed or
  // ctx is done: kStopTimedOut, with ctx's error, when it was done first (closing a listener
  // cannot fail).
  Outcome Stop(const context::Context& ctx);
  // Stops the servers together: all their listeners close at once, and one ctx bounds the wait
  // for the busy connections of all. Returns as Stop does, for the first error among them.
  static Outcome StopAll(std::span<HttpServer* const> servers, const context::Context& ctx);

  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  // The open connections of each worker, in the order the workers were made; empty before Run.
  std::vector<std::size_t> OpenConnsPerWorker() const;
  // What the workers counted, summed; empty before Run.
  CounterTotals Totals() const;
  // The worker threads started; 0 before Run.
  std::size_t WorkerCount() const;
  // The memory of request heads: budget, use, and heads refused for it.
  HeadMemory::Figures HeadMemoryFigures() const;
  const Options& options() const { return options_; }

 private:
  friend class AcceptLoop;
  struct Impl;

  // The steps of Run.
  Outcome startWorkers();
  Outcome acceptLoopsFor(net::NativeSocket fd, std::vector<Listening>& mine);
  bool enterListeners(const std::vector<Listening>& mine);
  Outcome runAcceptLoops(const std::vector<Listening>& mine);
  // A failure to listen, named for the address: "listen tcp <addr>: <why>".
  Outcome listenFailure(const Outcome& why) const;
  // The stop's pass over the connections: shuts the idle ones; true when none is busy.
  bool closeIdleConns();

  Options options_;
  std::atomic<bool> shuttingDown_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
