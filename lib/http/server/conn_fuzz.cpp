// libFuzzer target for the connection task on the scripted loop, in two modes.
//
// Events: a few connections driven by a fuzzer-chosen order of events (bytes of requests, the
// end of the input, resets, room to write, time passing, the server's stop). Checks the
// connection's promises: once its peer has ended and every bounded wait had its time, each
// connection is closed and nothing is left open; the sanitizers see any use after the close and
// anything a way out did not give back.
//
// Splits: one stream of requests, sent whole on one connection and cut into fuzzer-chosen
// pieces on another, with the loop's passes between them. Checks that both get the same reply
// bytes (the Date masked) and end alike: a reply depends on the bytes, not on how they arrive.
// No time passes and nothing else happens meanwhile (deadlines, the stop, resets and the end of
// the input may decide otherwise by design), and the streams stay far from a head's budget.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/proto/fuzz_check.h"
#include "lib/http/server/scripted_conns.h"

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
    "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 40\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: f\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n",
    // A reply past the reply buffer, and a body to settle.
    "GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\nHost: f\r\nContent-Length: 7\r\n\r\n",
    "Connection: close\r\n",
    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
};

static OkHandler handler;

void splits(FuzzedDataProvider& in) {
  std::string stream;
  for (int parts = 0; parts < 16 && in.remaining_bytes() > 0 && !in.ConsumeBool(); ++parts) {
    if (in.ConsumeBool()) {
      stream += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    } else {
      stream += in.ConsumeRandomLengthString(64);
    }
  }
  if (stream.size() < 2) return;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i)
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, stream.size() - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  lib::http::ScriptedConns conns(handler);
  const auto whole = conns.Deliver(stream, {});
  const auto split = conns.Deliver(stream, cuts);
  FUZZ_CHECK(split.replies == whole.replies);
  FUZZ_CHECK(split.closed == whole.closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    splits(in);
    return 0;
  }
  lib::http::ScriptedConns conns(handler);
  ScriptedLoop& loop = conns.loop();

  std::vector<lib::net::NativeSocket> fds;
  for (int steps = 0; steps < 200 && in.remaining_bytes() > 0; ++steps) {
    if (fds.empty() || in.ConsumeIntegralInRange(0, 15) == 0) {
      fds.push_back(conns.Accept());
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
      case 7:
        // The server's stop, as the connections see it.
        conns.Stop();
        break;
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
  FUZZ_CHECK(conns.host().openConns() == 0);
  FUZZ_CHECK(conns.headMemory().figures().used == 0);
  // And gave back all it held: no task, no parked wait, no buffers; each close counted once.
  lib::http::CounterTotals counts;
  counts.AddFrom(conns.host().counters());
  FUZZ_CHECK(counts.holdingTask == 0 && counts.parked == 0 && counts.buffersLent == 0);
  std::uint64_t closes = 0;
  for (const std::uint64_t n : counts.closes)
    closes += n;
  FUZZ_CHECK(closes == counts.accepted);
  return 0;
}
