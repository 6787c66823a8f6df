// The server's shared state: the listeners, the workers and the accept loops. Private to the
// server's own files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/server/head_memory.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"
#include "lib/net/socket.h"

namespace lib::http {

class AcceptBalance;
class AcceptLoop;

// What an accept loop ended with: the serve operation's result; runs on the loop's thread.
using AcceptEnded = std::function<void(Outcome)>;

// A listening socket and the accept loop that runs on it. Copies share the loop.
struct Listening {
  Worker* worker;
  std::shared_ptr<AcceptLoop> loop;

  // Takes over a descriptor fd of the listening socket, accepted on worker's loop; the
  // descriptors of one socket share a balance.
  static Listening OnWorker(Worker& worker, net::NativeSocket fd,
                            const std::shared_ptr<AcceptBalance>& balance);

  // The address it listens on, as "ip:port"; "" when the system cannot tell.
  std::string LocalAddress() const;
  // Starts the accept loop; ended runs once it has ended.
  void Start(HttpServer& srv, const std::string& where, AcceptEnded ended) const;
  // Closes the socket, which ends a running loop: on the loop's thread once the loop started,
  // from any thread before. Closing a listening socket cannot fail.
  void Close() const noexcept;
  // Asks the loop's thread to close the socket; the future is ready once it has.
  std::future<void> RequestClose() const;
  bool operator==(const Listening& other) const;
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

struct HttpServer::Impl {
  explicit Impl(std::size_t headMemoryLimit) : headMemory(headMemoryLimit) {}

  std::mutex mu;
  std::condition_variable loopEnded;
  std::vector<Listening> listeners;
  int acceptLoops = 0;  // Run calls whose accept loops have not all ended

  std::once_flag startWorkers;
  HeadMemory headMemory;  // outlives the workers, whose buffers give their growth back to it
  std::vector<std::unique_ptr<Worker>> workers;  // written once, under mu
  Outcome workersStarted;                        // or why a worker could not be made or started
  AcceptPause pause;
  std::size_t nextWorker = 0;  // where the one accept loop that hands over looks first

  // After a failed accept: whether to go on, to end the loop with end, or to pause first for
  // the returned time (logged once for all the loops).
  enum class Next { kGoOn, kEnd, kPause };
  Next AfterFailure(net::AcceptFailure failure, const std::string& error, const std::string& where,
                    Outcome& end, std::chrono::milliseconds& delay);

  // The worker that holds the fewest connections, for the one accept loop that hands them
  // over; only from that loop.
  Worker& fewestConns();
};

}  // namespace lib::http
