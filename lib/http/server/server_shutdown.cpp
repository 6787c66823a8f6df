// The graceful shutdown: stop accepting, close what is idle, wait a bounded time for the rest.
#include <ctime>
#include <future>

#include "lib/context/context.h"
#include "lib/context/fair_coin.h"
#include "lib/context/poll_interval.h"
#include "lib/http/server/server.h"
#include "lib/http/server/server_impl.h"

namespace lib::http {
namespace {

// A connection still new this many whole seconds after its accept counts as idle.
constexpr std::int64_t kNewConnIdleSeconds = 5;

}  // namespace

bool HttpServer::closeIdleConns() {
  // The lock keeps the worker list still; each host's set has a lock of its own.
  std::lock_guard lock(impl_->mu);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  bool quiet = true;
  for (auto& w : impl_->workers)
    quiet = w->host().ShutIdle(now, kNewConnIdleSeconds) && quiet;
  return quiet;
}

Outcome HttpServer::Stop(const context::Context& ctx) {
  HttpServer* const self = this;
  return StopAll({&self, 1}, ctx);
}

Outcome HttpServer::StopAll(std::span<HttpServer* const> servers, const context::Context& ctx) {
  for (HttpServer* s : servers)
    s->shuttingDown_.store(true, std::memory_order_release);

  // Every listener is asked to close before any is waited for.
  std::vector<std::future<void>> closing;
  for (HttpServer* s : servers) {
    std::lock_guard lock(s->impl_->mu);
    for (const Listening& l : s->impl_->listeners)
      closing.push_back(l.RequestClose());
  }
  for (auto& f : closing)
    f.wait();
  for (HttpServer* s : servers) {
    std::unique_lock lock(s->impl_->mu);
    s->impl_->loopEnded.wait(lock, [s] { return s->impl_->acceptLoops == 0; });
  }

  context::PollIntervals intervals;
  for (;;) {
    bool quiet = true;
    for (HttpServer* s : servers)
      quiet = s->closeIdleConns() && quiet;
    if (quiet) return {};
    const auto due = std::chrono::steady_clock::now() + intervals.Next();
    if (ctx.WaitUntil(due)) {
      // Both ready at once: one more pass or the deadline, with equal chances.
      if (std::chrono::steady_clock::now() >= due && context::FairCoin()) continue;
      return {Failure::kStopTimedOut, std::string(ctx.Error())};
    }
  }
}

}  // namespace lib::http
