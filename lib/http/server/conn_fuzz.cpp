// libFuzzer target for the connection task: a few connections on the scripted loop, driven by a
// fuzzer-chosen order of events (bytes of requests, the end of the input, resets, room to
// write, time passing, the server's stop). Checks the connection's promises: once its peer has
// ended and every bounded wait had its time, each connection is closed and nothing is left
// open; the sanitizers see any use after the close and anything a way out did not give back.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/http/proto/fuzz_check.h"
#include "lib/http/server/head_memory.h"
#include "lib/http/server/loop/scripted_loop.h"
#include "lib/http/server/server.h"
#include "lib/http/server/worker.h"

namespace {

using lib::http::ScriptedLoop;

class OkHandler : public lib::http::RequestHandler {
 public:
  void Serve(lib::http::ResponseWriter& w, const lib::http::Request& r) override {
    // Sizes that take every path of the reply: in the buffer, chunked, and past the room.
    w.Write(std::string(r.target.size() * 97 % 5000, 'x'));
  }
};

// Pieces of requests the events are made of, besides the fuzzer's own bytes.
const char* const kPieces[] = {
    "GET / HTTP/1.1\r\nHost: f\r\n\r\n",
    "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: f\r\nContent-Length: 5\r\n\r\nhello",
    "POST / HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: f\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: f\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
    "GET /",
    "\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static OkHandler handler;
  lib::http::Server::Options options{"127.0.0.1:0", &handler, std::chrono::seconds(5)};
  auto server = std::make_unique<lib::http::Server>(options);
  lib::http::HeadMemory budget(1 << 20);
  auto owned = std::make_unique<ScriptedLoop>();
  ScriptedLoop& loop = *owned;
  auto worker = std::make_unique<lib::http::Worker>(*server, budget, std::move(owned));

  std::vector<lib::net::NativeSocket> fds;
  for (int steps = 0; steps < 200 && in.remaining_bytes() > 0; ++steps) {
    if (fds.empty() || in.ConsumeIntegralInRange(0, 15) == 0) {
      fds.push_back(loop.NewSocket());
      worker->Adopt(fds.back());
      continue;
    }
    const lib::net::NativeSocket fd =
        fds[in.ConsumeIntegralInRange<std::size_t>(0, fds.size() - 1)];
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        loop.Input(fd, kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)]);
        break;
      case 1:
        loop.Input(fd, in.ConsumeRandomLengthString(64));
        break;
      case 2:
        loop.EndInput(fd);
        break;
      case 3:
        loop.Reset(fd);
        break;
      case 4:
        loop.Room(fd, in.ConsumeIntegralInRange<std::size_t>(0, 3000));
        break;
      case 5:
        loop.Advance(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 6000)));
        break;
      case 6:
        loop.Advance(std::chrono::minutes(in.ConsumeIntegralInRange(0, 11)));
        break;
      case 7: {
        // The server's stop: with no listener and no worker of its own, it only marks itself.
        auto [ctx, cancel] =
            lib::context::ExpiringChild(lib::context::Root(), std::chrono::seconds(1));
        server->Stop(*ctx);
        cancel();
        break;
      }
      default:
        break;
    }
    loop.Settle();
  }

  // Every peer ends and reads what it is sent, and time runs past every bounded wait: each
  // connection must have closed.
  for (const lib::net::NativeSocket fd : fds) {
    loop.Room(fd, SIZE_MAX);
    loop.EndInput(fd);
  }
  loop.Settle();
  for (int i = 0; i < 4; ++i) {
    loop.Advance(std::chrono::minutes(11));
    loop.Settle();
  }
  for (const lib::net::NativeSocket fd : fds)
    FUZZ_CHECK(loop.Closed(fd));
  FUZZ_CHECK(worker->openConns() == 0);
  FUZZ_CHECK(budget.figures().used == 0);
  // And gave back all it held: no task, no parked wait, no buffers; each close counted once.
  lib::http::CounterTotals counts;
  counts.AddFrom(worker->counters());
  FUZZ_CHECK(counts.holdingTask == 0 && counts.parked == 0 && counts.buffersLent == 0);
  std::uint64_t closes = 0;
  for (const std::uint64_t n : counts.closes)
    closes += n;
  FUZZ_CHECK(closes == counts.accepted);
  return 0;
}
