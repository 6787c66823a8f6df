// The server's shared state: the listeners, the workers and the accept loops. Private to the
// server's own files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"
#include "lib/net/socket.h"

namespace lib::http {

// A listening socket bound to the io_context of the loop that accepts on it.
using LoopAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// A listening socket of a running accept loop, closed on the loop's own context.
struct Listening {
  asio::io_context* ctx;
  std::shared_ptr<LoopAcceptor> acceptor;

  // Asks the loop's context to close the socket; the request holds the socket until it ran.
  std::future<asio::error_code> RequestClose() const;
  bool operator==(const Listening& other) const { return acceptor == other.acceptor; }
};

// The pause after a temporary accept failure, one for every accept loop: the failures of all
// the loops make one series of pauses, each logged once.
class AcceptPause {
 public:
  // After a failure at now: how long to wait, and whether this loop starts the next pause
  // (and logs it) or joins the one under way.
  std::pair<std::chrono::milliseconds, bool> After(std::chrono::steady_clock::time_point now);
  // After an accepted connection: the next failure starts a new series.
  void Reset() {
    if (pausing_.load(std::memory_order_relaxed)) resetSlow();
  }

 private:
  void resetSlow();

  std::mutex mu_;
  std::atomic<bool> pausing_{false};
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point until_{};
};

struct Server::Impl {
  std::mutex mu;
  std::condition_variable loopEnded;
  std::vector<Listening> listeners;
  int acceptLoops = 0;  // Run calls whose accept loops have not all ended

  std::once_flag startWorkers;
  std::vector<std::unique_ptr<Worker>> workers;  // written once, under mu
  AcceptPause pause;
#if defined(_WIN32)
  std::size_t nextWorker = 0;  // touched by the accept loop only
#endif

  // Accepts until the listener closes or fails; returns how it ended. On POSIX every worker
  // runs one on its own descriptor of the listening socket and serves what it accepts; on
  // Windows one loop hands its connections to the workers in turn.
  asio::awaitable<RunResult> acceptLoop(Server& srv, Worker* worker, LoopAcceptor& acceptor,
                                        asio::ip::tcp protocol, const std::string& where);

 private:
  // Waits out a failed accept as its kind says; false when the loop is to end with end.
  asio::awaitable<bool> afterFailure(net::AcceptFailure failure, const std::string& error,
                                     WorkerTimer& sleep, RunResult& end, const std::string& where);
};

}  // namespace lib::http
