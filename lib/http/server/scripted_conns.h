// For tests that drive real connections: a worker on the scripted loop, with the server whose
// options it serves by. Connections are accepted as the accept loop does; what they write,
// whether they closed, and what the worker counted are read back.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "lib/http/server/head_memory.h"
#include "lib/http/server/loop/scripted_loop.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"

namespace lib::http {

class ScriptedConns {
 public:
  // Serves with handler; options(...) may change the server's options first.
  template <class Adjust>
  ScriptedConns(RequestHandler& handler, Adjust adjust) {
    Server::Options options{"127.0.0.1:0", &handler, std::chrono::seconds(5)};
    adjust(options);
    server_ = std::make_unique<Server>(options);
    auto loop = std::make_unique<ScriptedLoop>();
    loop_ = loop.get();
    worker_ = std::make_unique<Worker>(*server_, budget_, std::move(loop));
  }
  explicit ScriptedConns(RequestHandler& handler) : ScriptedConns(handler, [](auto&) {}) {}

  // A new connection, accepted and started as the accept loop does.
  net::NativeSocket Accept() {
    const net::NativeSocket fd = loop_->NewSocket();
    worker_->Adopt(fd);
    return fd;
  }

  // What the worker counted so far.
  CounterTotals Counts() const {
    CounterTotals t;
    t.AddFrom(worker_->counters());
    return t;
  }

  ScriptedLoop& loop() { return *loop_; }
  Server& server() { return *server_; }
  Worker& worker() { return *worker_; }
  HeadMemory& headMemory() { return budget_; }

 private:
  HeadMemory budget_{64 << 20};
  std::unique_ptr<Server> server_;
  ScriptedLoop* loop_ = nullptr;
  std::unique_ptr<Worker> worker_;
};

}  // namespace lib::http
