// For tests that drive real connections: a worker on the scripted loop, without a thread and
// without a server. Connections are accepted as an accept loop does; what they write, whether
// they closed, and what their host counted are read back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/server/conn_host.h"
#include "lib/http/server/head_memory.h"
#include "lib/http/server/loop/scripted_loop.h"
#include "lib/http/server/worker.h"

namespace lib::http {

class ScriptedConns {
 public:
  // Serves with handler; adjust may change the connections' options first.
  template <class Adjust>
  ScriptedConns(RequestHandler& handler, Adjust adjust) {
    ConnOptions options{.handler = &handler, .headTimeout = std::chrono::seconds(5)};
    adjust(options);
    auto loop = std::make_unique<ScriptedLoop>();
    loop_ = loop.get();
    worker_ = std::make_unique<Worker>(options, stopping_, budget_, std::move(loop));
  }
  explicit ScriptedConns(RequestHandler& handler) : ScriptedConns(handler, [](auto&) {}) {}

  // A new connection, accepted and started as an accept loop does.
  net::NativeSocket Accept() {
    const net::NativeSocket fd = loop_->NewSocket();
    worker_->Adopt(fd);
    return fd;
  }
  // The server's stop, as the connections see it: the flag is set (no pass closes them).
  void Stop() { stopping_.store(true, std::memory_order_release); }

  // What a client sees of one connection: what came back, every Date value masked, and
  // whether the connection closed.
  struct Outcome {
    std::string replies;
    bool closed = false;
    bool operator==(const Outcome&) const = default;
  };
  // Sends stream on a new connection in the pieces that cuts (ascending, inside it) make, the
  // loop settling after each; lets a lingering close end; then resets the connection and
  // forgets its socket, so that thousands of runs do not pile up.
  Outcome Deliver(std::string_view stream, const std::vector<std::size_t>& cuts) {
    const net::NativeSocket fd = Accept();
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
      loop_->Input(fd, stream.substr(from, to - from));
      loop_->Settle();
      from = to;
    }
    loop_->Advance(std::chrono::seconds(1));
    loop_->Settle();
    Outcome o{MaskDates(loop_->Output(fd)), loop_->Closed(fd)};
    loop_->Reset(fd);
    loop_->Settle();
    loop_->Forget(fd);
    return o;
  }
  static std::string MaskDates(std::string s) {
    for (std::size_t at = s.find("\r\nDate: "); at != std::string::npos;
         at = s.find("\r\nDate: ", at + 1))
      s.replace(at + 8, 29, 29, '#');
    return s;
  }

  // What the host counted so far.
  CounterTotals Counts() const {
    CounterTotals t;
    t.AddFrom(worker_->host().counters());
    return t;
  }

  ScriptedLoop& loop() { return *loop_; }
  ConnHost& host() { return worker_->host(); }
  HeadMemory& headMemory() { return budget_; }

 private:
  HeadMemory budget_{64 << 20};
  std::atomic<bool> stopping_{false};
  ScriptedLoop* loop_ = nullptr;
  std::unique_ptr<Worker> worker_;
};

}  // namespace lib::http
