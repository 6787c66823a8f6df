// The service's process: reads ADDR, serves until a stop signal, shuts down within 10 seconds.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/server/server.h"
#include "lib/context/context.h"
#include "lib/context/one_slot_queue.h"
#include "lib/http/server/server.h"
#include "lib/logging/logger.h"
#include "lib/net/broken_pipe.h"
#include "lib/net/descriptor_limit.h"
#include "lib/signal/notify.h"
#include "lib/signal/signal_numbers.h"

namespace {

// How long requests in flight may run on after a stop signal.
constexpr std::chrono::seconds kShutdownTimeout{10};
// How long a client may take to send a request head.
constexpr std::chrono::seconds kHeadTimeout{5};

}  // namespace

int main() {
  using lib::http::RunResult;
  lib::net::IgnoreBrokenPipe();
  lib::net::RaiseDescriptorLimit();

  std::string addr = ":8080";
  if (const char* v = std::getenv("ADDR"); v != nullptr && *v != '\0') addr = v;

  std::unique_ptr<server::Server> service = server::New();
  lib::http::Server srv({addr, &service->Handler(), kHeadTimeout});

  lib::context::OneSlotQueue<RunResult> errCh;
  std::thread([&srv, &errCh, addr] {
    lib::logging::Log("listening on %s", addr);
    errCh.TryPut(srv.Run());  // one slot, one sender: never waits
  }).detach();

  auto [ctx, stop] = lib::signal::RegisterStopSignals(
      lib::context::Root(), {lib::signal::kInterrupt, lib::signal::kTerminate});

  lib::context::WaitResult<RunResult> woke = lib::context::WaitEither(*ctx, errCh);
  if (woke.source == lib::context::Source::kQueue) {
    const RunResult& result = *woke.value;
    if (result.kind == RunResult::Kind::kFailure) lib::logging::Fatal(result.message);
    stop();
    // No destructor may run while worker threads still use what it would destroy.
    lib::logging::ExitNow(0);
  }

  auto [shutdownCtx, cancel] = lib::context::ExpiringChild(lib::context::Root(), kShutdownTimeout);
  if (const std::string err = srv.Stop(*shutdownCtx); !err.empty()) {
    lib::logging::Log("shutdown: %v", err);
  }
  cancel();
  stop();
  lib::logging::ExitNow(0);
}
