// The server's shared state: the listener set and the connection set under one lock, and
// the workers. Private to the server's own files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"

namespace lib::http {

// A listening socket of a running accept loop, closed on its own context.
struct Listening {
  asio::io_context& ctx;
  asio::ip::tcp::acceptor& acceptor;

  // Asks the loop's context to close the socket. Call it only while the listener is in the
  // set: its loop then has not finished, and its context runs the close before it stops.
  std::future<asio::error_code> RequestClose() {
    auto done = std::make_shared<std::promise<asio::error_code>>();
    std::future<asio::error_code> result = done->get_future();
    asio::post(ctx, [this, done] {
      asio::error_code ec;
      acceptor.close(ec);
      done->set_value(ec);
    });
    return result;
  }
};

struct Server::Impl {
  std::mutex mu;
  std::condition_variable loopEnded;
  std::vector<Listening*> listeners;
  int acceptLoops = 0;
  Conn* conns = nullptr;  // the connection set, a list through Conn::prev/next

  std::once_flag startWorkers;
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t nextWorker = 0;  // touched by the accept loop only

  // Takes c out of the connection set; the caller holds mu.
  void unlink(Conn* c);

  asio::awaitable<void> acceptLoop(Server& srv, asio::ip::tcp::acceptor& acceptor,
                                   const std::string& where, RunResult& result);
};

}  // namespace lib::http
