// The service's process: reads ADDR (and METRICS_ADDR, when metrics are wanted), serves until a
// stop signal, shuts down within 10 seconds.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/server/server.h"
#include "lib/context/context.h"
#include "lib/context/one_slot_queue.h"
#include "lib/http/server/server.h"
#include "lib/logging/logger.h"
#include "lib/logging/thread_guard.h"
#include "lib/os/broken_pipe.h"
#include "lib/os/descriptor_limit.h"
#include "lib/signal/notify.h"
#include "lib/signal/signal_numbers.h"

namespace {

// How long requests in flight may run on after a stop signal.
constexpr std::chrono::seconds kShutdownTimeout{10};
// How long a client may take to send a request head.
constexpr std::chrono::seconds kHeadTimeout{5};
// The exit status of a command line the program does not take (1 is "cannot listen").
constexpr int kUsageExit = 2;
// What the heads of scrapes may grow into, in all: two of the largest heads.
constexpr std::size_t kMetricsHeadMemory = 2 * lib::http::kHeadBudgetBytes;

// An address from the environment: unset or empty gives fallback.
std::string addressFrom(const char* name, std::string fallback) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return fallback;
}

}  // namespace

int main(int argc, char**) {
  lib::logging::NameThread("main thread");
  lib::logging::FatalOnTerminate();
  // It takes no arguments: one given by mistake (a flag, a subcommand) must not start a server
  // on every address, and is not taken for "cannot listen" (1) either.
  if (argc > 1) {
    lib::logging::Log(
        "usage: hello-service takes no arguments; it listens on ADDR (default :8080) and, when "
        "METRICS_ADDR is set, serves metrics there; see hello-service(8)");
    lib::logging::ExitNow(kUsageExit);
  }
  lib::os::IgnoreBrokenPipe();
  lib::os::RaiseDescriptorLimit();

  const std::string addr = addressFrom("ADDR", ":8080");
  // Metrics are served only when asked for, on an address of their own.
  const std::string metricsAddr = addressFrom("METRICS_ADDR", "");

  // A refused route is a programming error: start-up ends here, as it would for an address
  // that cannot be listened on.
  lib::Result<std::unique_ptr<server::Server>> service = server::New();
  if (!service.Ok()) lib::logging::Fatal(service.outcome().Text());
  lib::http::HttpServer srv({addr, &(*service)->Handler(), kHeadTimeout});
  std::unique_ptr<metrics::Endpoint> endpoint;
  std::unique_ptr<lib::http::HttpServer> metricsSrv;
  std::vector<lib::http::HttpServer*> servers{&srv};
  if (!metricsAddr.empty()) {
    lib::Result<std::unique_ptr<metrics::Endpoint>> made = metrics::Endpoint::Make(srv);
    if (!made.Ok()) lib::logging::Fatal(made.outcome().Text());
    endpoint = std::move(*made);
    metricsSrv = std::make_unique<lib::http::HttpServer>(lib::http::HttpServer::Options{
        .addr = metricsAddr,
        .handler = &endpoint->Handler(),
        .headTimeout = kHeadTimeout,
        .workers = 1,
        .headMemoryBytes = kMetricsHeadMemory,
    });
    servers.push_back(metricsSrv.get());
  }

  // Either server's end wakes the main thread; the first is the one that counts.
  lib::context::OneSlotQueue<lib::Outcome> errCh;

  // Caught before the serve thread starts: from its first listen on, and so once any request
  // has been answered, a stop signal always takes the stop road, never the default action.
  auto [ctx, stop] = lib::signal::RegisterStopSignals(
      lib::context::Root(), {lib::signal::kInterrupt, lib::signal::kTerminate});

  try {
    std::thread([&srv, &metricsSrv, &errCh, addr, metricsAddr] {
      lib::logging::GuardThread("serve thread", [&] {
        lib::logging::Log("listening on %s", addr);
        if (metricsSrv) {
          lib::logging::Log("metrics listening on %s", metricsAddr);
          try {
            std::thread([&metricsSrv, &errCh] {
              lib::logging::GuardThread("metrics thread", [&] { errCh.TryPut(metricsSrv->Run()); });
            }).detach();
          } catch (const std::system_error& e) {
            errCh.TryPut(lib::Outcome::System(e.code().value(),
                                              "listen tcp " + metricsAddr + ": " + e.what()));
            return;
          }
        }
        errCh.TryPut(srv.Run());  // one slot: a second end finds it taken, and never waits
      });
    }).detach();
  } catch (const std::system_error& e) {
    lib::logging::Fatal("listen tcp " + addr + ": " + e.what());
  }

  lib::context::WaitResult<lib::Outcome> woke = lib::context::WaitEither(*ctx, errCh);
  if (woke.source == lib::context::Source::kQueue) {
    const lib::Outcome& result = *woke.value;
    if (lib::http::ServeFailed(result)) lib::logging::Fatal(result.Text());
    stop();
    // No destructor may run while worker threads still use what it would destroy.
    lib::logging::ExitNow(0);
  }

  auto [shutdownCtx, cancel] = lib::context::ExpiringChild(lib::context::Root(), kShutdownTimeout);
  if (const lib::Outcome stopped = lib::http::HttpServer::StopAll(servers, *shutdownCtx);
      !stopped.Ok()) {
    lib::logging::Log("shutdown: %v", stopped.Text());
  }
  cancel();
  stop();
  lib::logging::ExitNow(0);
}
