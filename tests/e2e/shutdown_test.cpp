// Stopping the service with POSIX signals: the graceful shutdown as clients and the operator
// see it. Kept in its own binary so it can be left out where the server gets no POSIX signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Without busy connections the stop needs one pass; allow for a slow (sanitizer) build.
constexpr milliseconds kQuickStop{1000};
constexpr milliseconds kExitWait{5000};
constexpr milliseconds kSignalSettle{200};

std::unique_ptr<ServerProcess> start() {
  std::string why;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartOnLoopback(&why);
  EXPECT_NE(server, nullptr) << why;
  // The process catches the stop signals before it listens: once its port accepts, it does
  // already. A launcher (Wine) hides the program's own signal handling, so there the wait is a
  // pause.
  if (server != nullptr) {
    if (std::getenv("SERVER_LAUNCHER") != nullptr) {
      std::this_thread::sleep_for(kSignalSettle);
    } else {
      EXPECT_TRUE(server->WaitCatching({SIGINT, SIGTERM}, milliseconds(0)))
          << "the port accepts, and the stop signals are not caught yet";
    }
  }
  return server;
}

// Connects and sends requests, reading none of the replies, until the server holds replies it
// cannot send and takes nothing more for a second: it then waits to write, with a request in
// flight. (A server that is only slow, on a loaded machine, still moves.) The stream stays
// whole requests: a send cut short goes on where it stopped. Now and then TCP's flow control
// holds a connection's bytes back for long while the server waits for them; a fresh connection
// is tried then. False when no attempt got there.
bool blockServerWriting(uint16_t port, Conn& conn) {
  std::string burst;
  for (int i = 0; i < 100; ++i)
    burst += kHealthRequest;
  for (int attempt = 0; attempt < 3; ++attempt) {
    conn = Connect(port);
    std::string_view left = burst;
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < giveUp) {
      for (int bursts = 0; bursts < 10000; ++bursts) {
        left.remove_prefix(conn.SendUpTo(left, milliseconds(300)));
        if (!left.empty()) break;
        left = burst;
      }
      if (conn.PeerBlockedWriting(milliseconds(1000))) return true;
    }
  }
  return false;
}

// Expects exit status 0 within `within` of `since`, and returns the time it took.
Clock::duration expectCleanExit(ServerProcess& server, Clock::time_point since,
                                milliseconds within) {
  std::optional<ExitStatus> status = server.WaitExit(kExitWait + within);
  if (!status) {
    ADD_FAILURE() << "still running " << Seconds(Clock::now() - since)
                  << " s after the stop; stderr:\n"
                  << server.StderrText();
    return Clock::now() - since;
  }
  EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
  Clock::duration took = server.ExitedAt() - since;
  EXPECT_LT(took, within) << "exit took " << Seconds(took) << " s";
  return took;
}

// A stop without trouble logs nothing after "listening on".
void expectOnlyTheListeningLine(const ServerProcess& server) {
  std::vector<std::string> lines = server.StderrLines();
  for (const auto& line : lines)
    EXPECT_TRUE(IsLogLine(line)) << "not a log line: " << line;
  ASSERT_EQ(lines.size(), 1u) << server.StderrText();
  EXPECT_EQ(LogMessage(lines[0]), "listening on 127.0.0.1:" + std::to_string(server.Port()));
}

TEST(ShutdownTest, StopWithoutConnections) {
  for (int sig : {SIGINT, SIGTERM}) {
    if (!CanDeliver(sig)) continue;
    SCOPED_TRACE(strsignal(sig));
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_NE(server, nullptr);
    auto stopAt = Clock::now();
    ASSERT_TRUE(server->Signal(sig));
    expectCleanExit(*server, stopAt, kQuickStop);
    expectOnlyTheListeningLine(*server);
  }
}

TEST(ShutdownTest, IdleKeptAliveConnectionIsClosedAtOnce) {
  std::unique_ptr<ServerProcess> server = start();
  ASSERT_NE(server, nullptr);
  Conn conn = Connect(server->Port());
  ASSERT_TRUE(conn.Send(kHealthRequest));
  ASSERT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);

  auto stopAt = Clock::now();
  ASSERT_TRUE(server->Signal(StopSignal()));
  ReadResult r = conn.ReadUntilClose();
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.end, End::kEof) << Name(r.end);
  EXPECT_LT(r.elapsed, milliseconds(500)) << "closed " << Seconds(r.elapsed) << " s after the stop";
  expectCleanExit(*server, stopAt, kQuickStop);
  expectOnlyTheListeningLine(*server);
}

struct InFlightCase {
  const char* name;
  std::string head;
  std::string reply;
  std::vector<int> signals;
  // The body's bytes sent with the head, and those sent after the stop.
  std::string before = "01234";
  std::string after = "56789";
};

// A request whose body is half sent when the stop comes; the rest follows after it.
TEST(ShutdownTest, RequestInFlightIsCompletedThenClosed) {
  const std::string head11 = "POST / HTTP/1.1\r\nHost: e2e\r\nContent-Length: 10\r\n\r\n";
  const std::vector<InFlightCase> cases = {
      {"HTTP/1.1, SIGTERM", head11, MethodNotAllowed("HTTP/1.1", "Connection: close"), {SIGTERM}},
      {"HTTP/1.1, SIGINT", head11, MethodNotAllowed("HTTP/1.1", "Connection: close"), {SIGINT}},
      {"HTTP/1.1, repeated signals are absorbed",
       head11,
       MethodNotAllowed("HTTP/1.1", "Connection: close"),
       {SIGTERM, SIGINT, SIGTERM, SIGINT}},
      {"HTTP/1.1, repeated interrupts are absorbed",
       head11,
       MethodNotAllowed("HTTP/1.1", "Connection: close"),
       {SIGINT, SIGINT, SIGINT}},
      // A request sent right behind another is already buffered when its turn comes; it is
      // still in flight, not idle, and the stop lets it finish.
      {"pipelined behind a first request",
       "GET /health HTTP/1.1\r\nHost: e2e\r\n\r\n" + head11,
       kHealth + MethodNotAllowed("HTTP/1.1", "Connection: close"),
       {StopSignal()}},
      // HTTP/1.0 gets no added close line; its keep-alive line stays, the close happens anyway.
      {"HTTP/1.0 with keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n",
       MethodNotAllowed("HTTP/1.0", "Connection: keep-alive"),
       {StopSignal()}},
      // Enough of the body after the stop to cover where the head's fields were read from.
      {"HTTP/1.0 with keep-alive, most of the body after the stop",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\n",
       MethodNotAllowed("HTTP/1.0", "Connection: keep-alive"),
       {StopSignal()},
       std::string(40, 'b'),
       std::string(60, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::all_of(c.signals.begin(), c.signals.end(), CanDeliver)) continue;
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_NE(server, nullptr);
    Conn conn = Connect(server->Port());
    ASSERT_TRUE(conn.Send(c.head + c.before));
    // The server must have read the head before the stop.
    ASSERT_TRUE(conn.WaitPeerRead(kReadTimeout));

    auto stopAt = Clock::now();
    for (int sig : c.signals) {
      ASSERT_TRUE(server->Signal(sig)) << "the server is gone; stderr:\n" << server->StderrText();
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(server->Running()) << "the stop did not wait for the request in flight";
    ASSERT_TRUE(conn.Send(c.after));
    ReadResult r = conn.ReadUntilClose();
    EXPECT_EQ(MaskDates(r.data), c.reply);
    EXPECT_EQ(r.end, End::kEof) << Name(r.end);
    expectCleanExit(*server, stopAt, milliseconds(3000));
    expectOnlyTheListeningLine(*server);
  }
}

// From its first listen on, the process has its stop signals caught: a stop right after the
// first reply, as when a container is stopped as soon as it is ready, is a graceful stop with
// exit status 0, never the signal's default action. E2E_STOP_CYCLES sets how many (default 40).
TEST(ShutdownTest, StopRightAfterTheFirstReply) {
  const char* env = std::getenv("E2E_STOP_CYCLES");
  const int cycles = env != nullptr ? std::atoi(env) : 40;
  int clean = 0;
  for (int i = 0; i < cycles; ++i) {
    // Connects as soon as the port takes connections, without pausing between tries.
    const uint16_t port = FreePort();
    ServerProcess server("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(server.Spawned()) << server.SpawnError();
    Conn conn;
    const Clock::time_point giveUp = Clock::now() + kStartTimeout;
    while (!(conn = Conn::Dial(port)).Ok() && Clock::now() < giveUp && server.Running()) {
    }
    ASSERT_TRUE(conn.Ok()) << "never accepted; stderr:\n" << server.StderrText();
    ASSERT_TRUE(conn.Send(kHealthRequest));
    ASSERT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
    ASSERT_TRUE(server.Signal(StopSignal()));
    const std::optional<ExitStatus> status = server.WaitExit(kExitWait);
    ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << server.StderrText();
    if (status->exited && status->code == 0) {
      ++clean;
    } else {
      ADD_FAILURE() << "cycle " << i << ": " << Describe(*status) << "; stderr:\n"
                    << server.StderrText();
    }
  }
  std::printf("%d of %d stops right after the first reply exited with status 0\n", clean, cycles);
}

TEST(ShutdownTest, NoNewConnectionsAndNoReplyToAHeadSentAfterTheStop) {
  std::unique_ptr<ServerProcess> server = start();
  ASSERT_NE(server, nullptr);
  Conn early = Connect(server->Port());
  // The server must have taken the connection off its listener before the stop.
  ASSERT_TRUE(server->WaitAccepted(server->Port(), kReadTimeout));

  auto stopAt = Clock::now();
  ASSERT_TRUE(server->Signal(StopSignal()));
  // Once the listener is closed a connection attempt is refused.
  bool refused = false;
  while (!refused && Clock::now() - stopAt < milliseconds(2000)) {
    Conn probe = Conn::Dial(server->Port());
    refused = !probe.Ok() && probe.Error() == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(refused) << "new connections still accepted 2 s after the stop";
  // A connection that has not sent its head yet holds the stop (up to 5 s).
  EXPECT_TRUE(server->Running()) << server->StderrText();

  ASSERT_TRUE(early.Send(kHealthRequest));
  ReadResult r = early.ReadUntilClose();
  EXPECT_EQ(r.data, "") << "a head read after the stop was answered";
  EXPECT_EQ(r.end, End::kEof) << Name(r.end);
  expectCleanExit(*server, stopAt, milliseconds(3000));
  expectOnlyTheListeningLine(*server);
}

TEST(ShutdownTest, ThousandIdleConnectionsStopQuickly) {
  constexpr int kConnections = 1000;
  ASSERT_TRUE(RaiseFdLimit(2 * kConnections + 256)) << "cannot raise the open-file limit";
  std::unique_ptr<ServerProcess> server = start();
  ASSERT_NE(server, nullptr);
  std::vector<Conn> conns;
  conns.reserve(kConnections);
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    Conn conn = Conn::Dial(server->Port());
    if (!conn.Ok() || !conn.Send(kHealthRequest)) break;
    if (MaskDates(conn.Read(kHealth.size()).data) == kHealth) ++answered;
    conns.push_back(std::move(conn));
  }
  ASSERT_EQ(answered, kConnections);

  auto stopAt = Clock::now();
  ASSERT_TRUE(server->Signal(StopSignal()));
  Clock::duration took = expectCleanExit(*server, stopAt, milliseconds(2000));
  std::printf("stop with %d idle kept-alive connections took %.3f s\n", kConnections,
              Seconds(took));
  RecordProperty("stop_seconds_with_1000_idle", std::to_string(Seconds(took)));
  expectOnlyTheListeningLine(*server);
}

// The slow cases run side by side: the whole test takes about as long as the 10 s deadline.
TEST(ShutdownTest, SlowStops) {
  std::vector<std::thread> cases;

  cases.emplace_back([] {
    SCOPED_TRACE("a request that never finishes: the 10 s deadline ends the stop");
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_NE(server, nullptr);
    // A client that sends requests and reads none of the replies: once the replies fill the
    // buffers, the server waits to write one, with the request still in flight.
    Conn conn;
    ASSERT_TRUE(blockServerWriting(server->Port(), conn)) << conn.QueuesText();
    auto stopAt = Clock::now();
    ASSERT_TRUE(server->Signal(StopSignal()));
    std::optional<ExitStatus> status = server->WaitExit(milliseconds(16000));
    ASSERT_TRUE(status.has_value()) << "still running 16 s after the stop";
    EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
    Clock::duration took = server->ExitedAt() - stopAt;
    EXPECT_GE(took, milliseconds(9500)) << Seconds(took);
    EXPECT_LE(took, milliseconds(13000)) << Seconds(took);
    std::vector<std::string> lines = server->StderrLines();
    for (const auto& line : lines)
      EXPECT_TRUE(IsLogLine(line)) << "not a log line: " << line;
    ASSERT_EQ(lines.size(), 2u) << server->StderrText();
    EXPECT_EQ(LogMessage(lines[1]), "shutdown: context deadline exceeded");
  });

  cases.emplace_back([] {
    SCOPED_TRACE("a connection that never sends its head holds the stop about 5 s at most");
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_NE(server, nullptr);
    auto connectedAt = Clock::now();
    Conn conn = Connect(server->Port());
    ASSERT_TRUE(server->WaitAccepted(server->Port(), kReadTimeout));
    ASSERT_TRUE(server->Signal(StopSignal()));
    ReadResult r = conn.ReadUntilClose(milliseconds(12000));
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.end, End::kEof) << Name(r.end);
    std::optional<ExitStatus> status = server->WaitExit(kExitWait);
    ASSERT_TRUE(status.has_value()) << "still running 12 s after the connect";
    EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
    // Younger than 5 s at the stop, it is waited for; it must not take the 10 s deadline.
    Clock::duration took = server->ExitedAt() - connectedAt;
    EXPECT_GE(took, milliseconds(4000)) << Seconds(took);
    EXPECT_LE(took, milliseconds(7500)) << Seconds(took);
    expectOnlyTheListeningLine(*server);
  });

  cases.emplace_back([] {
    SCOPED_TRACE("with metrics: both listeners close at once, one deadline covers both");
    const uint16_t port = FreePort();
    const uint16_t metricsPort = FreePort();
    ServerProcess server("127.0.0.1:" + std::to_string(port), {},
                         "127.0.0.1:" + std::to_string(metricsPort));
    ASSERT_TRUE(server.WaitAccepting(port, kStartTimeout) &&
                server.WaitAccepting(metricsPort, kStartTimeout))
        << server.StderrText();
    // Caught once the port accepts; under a launcher (Wine) the program's own signal handling
    // is not to be seen from here.
    if (std::getenv("SERVER_LAUNCHER") == nullptr) {
      ASSERT_TRUE(server.WaitCatching({SIGINT, SIGTERM}, milliseconds(0)));
    }
    // Each server waits to write a reply that its client does not read.
    Conn conn, metricsConn;
    ASSERT_TRUE(blockServerWriting(port, conn)) << conn.QueuesText();
    ASSERT_TRUE(blockServerWriting(metricsPort, metricsConn)) << metricsConn.QueuesText();
    auto stopAt = Clock::now();
    ASSERT_TRUE(server.Signal(StopSignal()));
    for (const uint16_t p : {port, metricsPort}) {
      bool refused = false;
      while (!refused && Clock::now() - stopAt < milliseconds(2000)) {
        Conn probe = Conn::Dial(p);
        refused = !probe.Ok() && probe.Error() == ECONNREFUSED;
        if (!refused) std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_TRUE(refused) << "port " << p << " still accepts 2 s after the stop";
    }
    std::optional<ExitStatus> status = server.WaitExit(milliseconds(16000));
    ASSERT_TRUE(status.has_value()) << "still running 16 s after the stop";
    EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
    Clock::duration took = server.ExitedAt() - stopAt;
    EXPECT_GE(took, milliseconds(9500)) << Seconds(took);
    EXPECT_LE(took, milliseconds(13000)) << Seconds(took);
    std::vector<std::string> lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 3u) << server.StderrText();
    EXPECT_EQ(LogMessage(lines[1]),
              "metrics listening on 127.0.0.1:" + std::to_string(metricsPort));
    EXPECT_EQ(LogMessage(lines[2]), "shutdown: context deadline exceeded");
  });

  for (auto& t : cases)
    t.join();
}

}  // namespace
}  // namespace e2e
