#include "lib/http/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/context/context.h"
#include "lib/http/server/head_memory.h"
#include "lib/http/server/worker.h"
#include "lib/logging/logger.h"
#include "lib/net/socket.h"
#include "lib/os/cpus.h"
#include "lib/os/descriptor_limit.h"
#include "tests/support/alloc_counter.h"

namespace lib::http {
namespace {

// A reply far larger than what socket buffers hold, bytes.
constexpr std::size_t kHugeReplyBytes = 32 << 20;
// The server's own waits, short here so each can be seen to end.
constexpr std::chrono::milliseconds kShortWait{300};

// A handler with the failures and sizes the service's own handlers never produce.
class TestHandler : public RequestHandler {
 public:
  void Serve(ResponseWriter& w, const Request& r) override {
    if (r.target == "/throw") {
      w.header().Set("Content-Type", "text/plain");
      w.Write("never sent");
      throw std::runtime_error("handler failed");
    }
    if (r.target == "/big") {
      w.Write(std::string(kReplyBufferBytes + 1, 'b'));
      return;
    }
    if (r.target == "/huge") {
      w.Write(std::string(kHugeReplyBytes, 'h'));
      return;
    }
    w.Write("ok\n");
  }
};

std::uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A new connection to the server on 127.0.0.1:port, tried for up to 2 s while it starts.
// receiveBuffer, when not 0, is set before the connect.
int connectTo(std::uint16_t port, int receiveBuffer = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0;; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || i == 100) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends request on a new connection and reads until the server closes it (or 3 s pass, when
// *closedByServer, if given, is false).
std::string exchange(std::uint16_t port, const std::string& request,
                     bool* closedByServer = nullptr) {
  const int fd = connectTo(port);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, request.data(), request.size(), 0);
  std::string got;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, n);
  if (closedByServer != nullptr) *closedByServer = n == 0 || (n < 0 && errno == ECONNRESET);
  close(fd);
  return got;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file of this process's own: the tests run side by side, each in a process.
    logPath_ = ::testing::TempDir() + "server_test_log_" + std::to_string(::getpid()) + ".txt";
    logFile_ = std::fopen(logPath_.c_str(), "w+");
    ASSERT_NE(logFile_, nullptr);
    logging::SetOutput(fileno(logFile_));
    port_ = freePort();
    HttpServer::Options options{"127.0.0.1:" + std::to_string(port_), &handler_,
                                std::chrono::seconds(5)};
    options.idleTimeout = options.stallTimeout = options.bodyDropTimeout = kShortWait;
    adjust(options);
    server_ = std::make_unique<HttpServer>(options);
    serving_ = std::thread([this] { result_ = server_->Run(); });
  }
  void TearDown() override {
    auto [ctx, cancel] = context::ExpiringChild(context::Root(), std::chrono::seconds(5));
    EXPECT_TRUE(server_->Stop(*ctx).Ok());
    cancel();
    serving_.join();
    EXPECT_EQ(result_.Kind(), Failure::kServerClosed);
    server_.reset();
    logging::SetOutput(2);
    std::fclose(logFile_);
    std::remove(logPath_.c_str());
  }
  virtual void adjust(HttpServer::Options&) {}
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestHandler handler_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Outcome result_;
  std::string logPath_;
  std::FILE* logFile_ = nullptr;
};

TEST_F(ServerTest, AFailingHandlerTakesDownOnlyItsConnection) {
  // Nothing had left the reply buffer, so nothing is sent: the connection just closes.
  EXPECT_EQ(exchange(port_, "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"), "");
  const std::string lines = log();
  EXPECT_TRUE(std::regex_search(
      lines, std::regex("\\d\\d:\\d\\d:\\d\\d http: panic serving 127\\.0\\.0\\.1:\\d+: "
                        "handler failed\n.+\n")))
      << lines;
  // The process and the other connections go on.
  const std::string ok = exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nok\n")) << ok;
}

TEST_F(ServerTest, AConnectionThatRunsOutOfMemoryClosesAndLeavesNothingBehind) {
  // A head this long grows the read buffer past 512 KiB, outside any handler; that growth
  // fails. The connection closes, and the stop in TearDown finds no connection left in the
  // server's set (a freed one there would be read after its end).
  const std::string longHead =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(600'000, 'a') + "\r\n\r\n";
  support::FailAllocationsOfAtLeast(512 << 10);
  bool closed = false;
  const std::string reply = exchange(port_, longHead, &closed);
  support::FailAllocationsOfAtLeast(0);
  EXPECT_EQ(reply, "");
  // Closed for the memory, not left open until a deadline.
  EXPECT_TRUE(closed);
  EXPECT_EQ(server_->Totals().closed(CloseReason::kNoMemory), 1u);
  EXPECT_EQ(server_->Totals().closed(CloseReason::kDeadline), 0u);
  const std::string ok = exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.ends_with("\r\n\r\nok\n")) << ok;
  EXPECT_EQ(log(), "");
}

TEST_F(ServerTest, BodyBeyondTheReplyBufferGoesChunkedOr10ByClose) {
  const std::string body(kReplyBufferBytes + 1, 'b');
  const std::string chunked =
      exchange(port_, "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(
      chunked.ends_with("Transfer-Encoding: chunked\r\n\r\n801\r\n" + body + "\r\n0\r\n\r\n"))
      << chunked.substr(0, 200);
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);

  const std::string byClose = exchange(port_, "GET /big HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(byClose.starts_with("HTTP/1.0 200 OK\r\n")) << byClose.substr(0, 200);
  EXPECT_TRUE(byClose.ends_with("\r\n\r\n" + body));
  EXPECT_EQ(byClose.find("Content-Length"), std::string::npos);
}

// The waits on real sockets and the worker's clock: each ends by its own deadline (when it
// ends is the scripted tests' to check).
TEST_F(ServerTest, TheServersOwnWaitsEnd) {
  struct Row {
    const char* name;
    std::string request;
    std::string_view replyHas;
    Deadlines::Kind kind;
  } rows[] = {
      {"a kept-alive connection waiting for its next request", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "\r\n\r\nok\n", Deadlines::Kind::kIdle},
      {"a body that stops coming: the reply goes out and the connection closes",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789",
       "Connection: close\r\n", Deadlines::Kind::kBodyDrop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = server_->Totals().fired(row.kind);
    bool closed = false;
    const std::string reply = exchange(port_, row.request, &closed);
    EXPECT_NE(reply.find(row.replyHas), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    EXPECT_EQ(server_->Totals().fired(row.kind) - before, 1u);
  }
}

TEST_F(ServerTest, AReaderThatTakesNothingIsClosed) {
  const int fd = connectTo(port_, 4096);
  const std::string request = "GET /huge HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Once the reply has begun to come (a slow build takes a while to make it), read nothing
  // for well past the stall limit, then all there is: the server gave up.
  for (int i = 0, queued = 0; i < 500 && queued == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioctl(fd, FIONREAD, &queued);
  }
  std::this_thread::sleep_for(kShortWait * 4);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    got += static_cast<std::size_t>(n);
  close(fd);
  EXPECT_LT(got, kHugeReplyBytes);
  EXPECT_EQ(server_->Totals().fired(Deadlines::Kind::kStall), 1u);
}

// Sends a GET on fd and reads its whole reply ("ok\n" ends it); "" on a failure.
std::string getOn(int fd, std::string_view request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n") {
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    return "";
  std::string got;
  char buf[4096];
  while (!got.ends_with("\r\n\r\nok\n")) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, n);
  }
  return got;
}

// Kept connections on real sockets: past the short wait, or beyond the tasks a worker keeps
// for them, they park, holding neither task nor buffers, whatever their last read was; and
// they are served when their next request comes.
class ParkTest : public ServerTest {
 protected:
  void adjust(HttpServer::Options& options) override {
    options.idleTimeout = std::chrono::seconds(30);
    options.waitingTasksPerWorker = 16;
  }

  // Waits (a few seconds at most) until the workers' counts satisfy done.
  template <class Done>
  CounterTotals countsWhen(Done done) {
    CounterTotals c = server_->Totals();
    for (int i = 0; i < 500 && !done(c); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c = server_->Totals();
    }
    return c;
  }
};

TEST_F(ParkTest, AKeptConnectionParksWhateverItsLastRead) {
  const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string fill = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  // A head that fills the first read's room exactly.
  const std::string exact =
      fill + std::string(kConnBufferBytes - fill.size() - 4, 'a') + "\r\n\r\n";
  struct Row {
    const char* name;
    const std::string& request;
    std::string_view early;
  } rows[] = {
      {"a plain request", get, ""},
      {"a head that filled the read's room exactly", exact, ""},
      {"three bytes of the next request", get, "GET"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connectTo(port_);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_NE(getOn(fd, row.request), "");
    if (!row.early.empty()) send(fd, row.early.data(), row.early.size(), 0);
    const CounterTotals c = countsWhen([](const CounterTotals& c) { return c.parked == 1; });
    EXPECT_EQ(c.parked, 1u);
    EXPECT_EQ(c.holdingTask, 0u);
    EXPECT_EQ(c.buffersLent, 0u);
    EXPECT_NE(getOn(fd, std::string_view(get).substr(row.early.size())), "");
    close(fd);
    countsWhen([](const CounterTotals& c) { return c.open == 0; });
  }
}

TEST_F(ParkTest, ConnectionsBeyondTheWaitingTasksParkAtOnceAndAreServed) {
  // More kept connections than the workers keep tasks for; each holds a descriptor at either
  // end.
  const std::size_t workers = os::UsableCpuCount();
  const std::size_t kConns = server_->options().waitingTasksPerWorker * workers + 100;
  os::RaiseDescriptorLimit();
  std::vector<int> fds;
  for (std::size_t i = 0; i < kConns; ++i) {
    fds.push_back(connectTo(port_));
    timeval tv{5, 0};
    setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_NE(getOn(fds.back()), "") << i;
  }
  // However fast that went, those beyond the tasks parked at once (the last reply's task may
  // still be on its way to its wait when the counts are read).
  const std::size_t hot = server_->options().waitingTasksPerWorker * workers;
  const CounterTotals c = countsWhen(
      [&](const CounterTotals& c) { return c.parked >= kConns - hot && c.holdingTask <= hot; });
  EXPECT_GE(c.parked, kConns - hot);
  EXPECT_LE(c.holdingTask, hot);
  for (std::size_t i = 0; i < kConns; ++i)
    EXPECT_NE(getOn(fds[i]), "") << i;
  for (int fd : fds)
    close(fd);
}

// Kept connections spread over the workers however they arrive: with every worker waiting for
// the next connection, the kernel would give each to the same one.
class SpreadTest : public ServerTest {
 protected:
  void adjust(HttpServer::Options& options) override { options.workers = 2; }

  // Waits until the workers hold want connections in all.
  std::vector<std::size_t> openWhenTotalIs(std::size_t want) {
    std::vector<std::size_t> open;
    for (int i = 0; i < 200; ++i) {
      open = server_->OpenConnsPerWorker();
      std::size_t total = 0;
      for (std::size_t n : open)
        total += n;
      if (total == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return open;
  }
};

TEST_F(SpreadTest, KeptConnectionsSpreadOverTheWorkers) {
  constexpr std::size_t kConns = 64;
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "all connecting at once" : "one after another");
    std::vector<int> fds;
    for (std::size_t i = 0; i < kConns; ++i) {
      fds.push_back(connectTo(port_));
      timeval tv{5, 0};
      setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!burst) {
        ASSERT_NE(getOn(fds.back()), "") << i;
      }
    }
    for (int fd : fds) {
      if (burst) {
        ASSERT_NE(getOn(fd), "");
      }
    }
    const std::vector<std::size_t> open = openWhenTotalIs(kConns);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0] + open[1], kConns);
    // Neither worker holds clearly more than the other (it was 64 to 0).
    EXPECT_GE(std::min(open[0], open[1]), kConns / 4) << open[0] << " and " << open[1];
    for (int fd : fds)
      close(fd);
    openWhenTotalIs(0);
  }
}

// The memory of request heads has one budget: heads that would take the process past it get
// the 431 of a head too large, and the rest are served as ever, a small request among them.
class HeadMemoryTest : public ServerTest {
 protected:
  // Room for two heads of 100 KB (each grows its buffer to 128 KiB), not for one of 400 KB.
  static constexpr std::size_t kBudget = 256 << 10;
  void adjust(HttpServer::Options& options) override {
    options.headMemoryBytes = kBudget;
    options.workers = 2;
  }
  static std::string head(std::size_t fill) {
    return "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Fill: " + std::string(fill, 'a') +
           "\r\n\r\n";
  }
  // Waits until every buffer has given its growth back (a connection's socket closes a moment
  // before its buffers go back).
  HeadMemory::Figures figuresWhenAllGiven() {
    HeadMemory::Figures f = server_->HeadMemoryFigures();
    for (int i = 0; i < 200 && f.used != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      f = server_->HeadMemoryFigures();
    }
    return f;
  }
};

constexpr std::string_view kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";

TEST_F(HeadMemoryTest, AHeadThatWouldGoPastTheBudgetGets431) {
  const std::string served = lib::http::exchange(port_, head(100'000));
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served.substr(0, 100);
  // Well within the byte budget of a head, but not within the memory left for heads.
  const std::string refused = lib::http::exchange(port_, head(400'000));
  EXPECT_TRUE(refused.starts_with(kTooLarge)) << refused.substr(0, 100);
  const HeadMemory::Figures f = figuresWhenAllGiven();
  EXPECT_EQ(f.used, 0u);
  EXPECT_EQ(f.refused, 1u);
  EXPECT_EQ(f.limit, kBudget);
}

TEST_F(HeadMemoryTest, ManyHeadsAtOnceStayWithinTheBudgetAndASmallRequestIsServed) {
  constexpr int kHeads = 24;
  const std::string big = head(100'000);
  std::vector<std::string> replies(kHeads);
  std::vector<std::thread> senders;
  for (int i = 0; i < kHeads; ++i)
    senders.emplace_back([&, i] { replies[i] = lib::http::exchange(port_, big); });
  const std::string small =
      exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(small.ends_with("\r\n\r\nok\n")) << small;
  for (auto& t : senders)
    t.join();
  // How many fit at once depends on how the heads interleave; each is answered either way.
  std::size_t refused = 0;
  for (const std::string& reply : replies) {
    if (!reply.starts_with("HTTP/1.1 200 OK\r\n")) {
      EXPECT_TRUE(reply.starts_with(kTooLarge)) << reply.substr(0, 100);
      ++refused;
    }
  }
  const HeadMemory::Figures f = figuresWhenAllGiven();
  EXPECT_EQ(f.used, 0u);
  EXPECT_LE(f.peak, kBudget);
  EXPECT_EQ(f.refused, refused);
}

// A worker that ends with a connection still open (the stop shut it, and the loop ended before
// it saw that) drops it from the thread that ends the worker, once the loop's thread is over.
TEST(WorkerTest, AConnectionLeftAtTheEndIsDroppedByTheThreadThatEndsTheWorker) {
  TestHandler handler;
  HeadMemory budget(64 << 20);
  std::atomic<bool> stopping{false};
  auto worker = std::make_unique<Worker>(
      ConnOptions{.handler = &handler, .headTimeout = std::chrono::seconds(5)}, stopping, budget,
      nullptr);
  ASSERT_TRUE(worker->startup().Ok());
  worker->Start();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  worker->HandOver(pair[0]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (worker->openConns() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(worker->openConns(), 1u);
  worker.reset();
  char c;
  EXPECT_EQ(read(pair[1], &c, 1), 0) << "the connection was closed";
  close(pair[1]);
}

// Many runs and stops of a server that serves a connection: the stop hands the ends of the
// accept loops from the workers' threads to the one that runs the server, which then returns.
// A thread sanitizer sees any use of what the returning side owned.
TEST(ServerStopTest, RunAndStopOverAndOver) {
  TestHandler handler;
  for (int i = 0; i < 60; ++i) {
    const std::uint16_t port = freePort();
    HttpServer::Options options{"127.0.0.1:" + std::to_string(port), &handler,
                                std::chrono::seconds(5)};
    options.workers = 2 + i % 3;
    HttpServer server(options);
    Outcome result;
    std::thread serving([&] { result = server.Run(); });
    // Every other time with a kept connection, which the stop closes at once (a connection
    // that has sent nothing would hold the stop for 5 s).
    const int fd = connectTo(port);
    if (i % 2 == 0) {
      EXPECT_NE(getOn(fd), "") << i;
    } else {
      close(fd);
    }
    auto [ctx, cancel] = context::ExpiringChild(context::Root(), std::chrono::seconds(5));
    EXPECT_TRUE(server.Stop(*ctx).Ok()) << i;
    cancel();
    serving.join();
    EXPECT_EQ(result.Kind(), Failure::kServerClosed) << i;
    if (i % 2 == 0) close(fd);
  }
}

}  // namespace
}  // namespace lib::http
