// Clients that could wedge, starve or exhaust the server, or lose a reply to a reset, each
// driven the way the fault shows on the wire.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/shared_server.h"

namespace e2e {
namespace {

using HostileTest = SharedServerTest;

constexpr std::size_t kHeadBudget = 1'052'672;
constexpr std::size_t kMaxDroppedBody = 262'143;
// The drop of an unread body ends this long after it began, however slowly the body comes.
constexpr milliseconds kBodyDropTimeout{5000};

// The CPUs the server may use, and so at least its number of workers.
int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  return CPU_COUNT(&set);
}

TEST_F(HostileTest, ReplyRulesOnTheWire) {
  const std::string closeReply = MethodNotAllowed("HTTP/1.1", "Connection: close");
  const std::string oneByteChunk = "1;" + std::string(3998, 'e') + "\r\nx\r\n";
  std::string extendedChunks;
  for (int i = 0; i < 70; ++i)
    extendedChunks += oneByteChunk;
  const std::string bigChunked =
      "40001\r\n" + std::string(kMaxDroppedBody + 2, 'd') + "\r\n0\r\n\r\n";

  const std::vector<Exchange> rows = {
      {"HTTP/1.0 asking for keep-alive and close: no keep-alive line, closed",
       "GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16"}, kHealthBody),
       After::kCloses},
      {"HTTP/1.0 with Transfer-Encoding: framed by length, closed, no keep-alive line",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\nabc",
       MethodNotAllowed("HTTP/1.0"), After::kLingers},
      {"OPTIONS * with 4,097 body bytes sent with the head",
       "OPTIONS * HTTP/1.1\r\nHost: e2e\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
       Reply("HTTP/1.1 200 OK", {"Connection: close", "Content-Length: 0", kDate}),
       After::kLingers},
      {"1-byte chunks with 4,000-byte extensions count toward the limit",
       PostRequest("/", "Transfer-Encoding: chunked\r\n", extendedChunks), closeReply,
       After::kLingers},
      {"a chunk that cannot fit ends the drop at once",
       PostRequest("/", "Transfer-Encoding: chunked\r\n", "ffffffffffffffff\r\n"), closeReply,
       After::kLingers},
      {"a chunked body of 262,145 data bytes closes, as a length of 262,144 does",
       PostRequest("/", "Transfer-Encoding: chunked\r\n", bigChunked), closeReply, After::kLingers},
      {"100-continue with a body that never comes: closed after the linger",
       PostRequest("/", "Expect: 100-continue\r\nContent-Length: 10\r\n"), closeReply,
       After::kLingers},
  };
  ExpectExchangesAtOnce(port(), rows);
}

TEST_F(HostileTest, ErrorReplyIsNotLostToAResetWhileThePeerStillSends) {
  // The replies to 200 pipelined requests fill the client's small window and wait in the
  // server's send queue; then comes a head it cannot read and more bytes. Closing with those
  // bytes unread would reset the connection and throw the queued replies away.
  Conn conn = Connect(port());
  conn.ShrinkReceiveBuffer();
  std::string burst;
  for (int i = 0; i < 200; ++i)
    burst += kHealthRequest;
  ASSERT_TRUE(conn.Send(burst + "GET/bad HTTP/1.1\r\nHost: e2e\r\n\r\n" + std::string(65536, 'x')));
  // A client slow to read: the replies queue up meanwhile (a pause of the scenario, not a wait
  // for the server).
  std::this_thread::sleep_for(milliseconds(200));
  std::string want;
  for (int i = 0; i < 200; ++i)
    want += kHealth;
  want += kPlain400;
  ReadResult r = conn.ReadUntilClose();
  EXPECT_EQ(r.end, End::kEof) << Name(r.end) << " after " << r.data.size() << " bytes";
  EXPECT_EQ(MaskDates(r.data), want);
}

TEST_F(HostileTest, AHeadCarriedOverBehindAnotherStillMeetsItsBudgetAndNoWorkerSpins) {
  // A head of about 9 KB and, in the same send, the start of a second head; then the second
  // head goes on past its budget, in long lines so that the field count stays low. More than
  // 4 KB of it were carried over, and do not count against the budget.
  const std::string first =
      "GET / HTTP/1.1\r\nHost: e2e\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
  const std::string secondStart =
      "GET / HTTP/1.1\r\nHost: e2e\r\nX-Carried: " + std::string(6000, 'c') + "\r\n";
  std::string rest;
  while (rest.size() < kHeadBudget + 8192)
    rest += "X-More: " + std::string(8000, 'm') + "\r\n";

  Conn bad = Connect(port());
  ASSERT_TRUE(bad.Send(first + secondStart));
  ASSERT_TRUE(bad.Send(rest, milliseconds(5000)));
  // A server that works reads all of it (up to the budget, then drains); one that spins stops
  // reading, and the wait ends at its bound.
  bad.WaitPeerRead(milliseconds(3000));

  // Every worker still serves: a second connection on each is answered within a second.
  const int probes = 2 * cpuCount();
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int i = 0; i < probes; ++i) {
    threads.emplace_back([&served, port = port()] {
      Conn probe = Conn::Dial(port);
      if (!probe.Ok() || !probe.Send(kHealthRequest)) return;
      ReadResult r = probe.Read(kHealth.size(), milliseconds(1000));
      if (MaskDates(r.data) == kHealth) ++served;
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(served.load(), probes);

  ReadResult r = bad.Read(kHello.size() + k431.size());
  EXPECT_EQ(MaskDates(r.data), kHello + std::string(k431)) << Name(r.end);
}

TEST_F(HostileTest, ASlowBodyGetsItsReplyWithinTheDropTimeout) {
  // One byte of body every 200 ms never stalls for long, but the drop is bounded in all.
  Conn conn = Connect(port());
  ASSERT_TRUE(conn.Send(PostRequest("/", "Content-Length: 100\r\n", "b")));
  const std::string want = MethodNotAllowed("HTTP/1.1", "Connection: close");
  auto start = Clock::now();
  std::string got;
  while (Clock::now() - start < kBodyDropTimeout + milliseconds(3000) && got.size() < want.size()) {
    if (!conn.Send("b")) break;
    got += conn.Read(want.size() - got.size(), milliseconds(200)).data;
  }
  const Clock::duration took = Clock::now() - start;
  EXPECT_EQ(MaskDates(got), want);
  EXPECT_GE(took, kBodyDropTimeout - milliseconds(500)) << Seconds(took);
  EXPECT_LE(took, kBodyDropTimeout + milliseconds(1500)) << Seconds(took);
}

}  // namespace
}  // namespace e2e
