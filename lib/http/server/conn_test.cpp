// A real connection task driven through orders of events by the scripted loop: what the peer
// sends and when, ends and resets, room to write, and time passing on the loop's own clock.
#include "lib/http/server/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/server/scripted_conns.h"

namespace lib::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class OkHandler : public RequestHandler {
 public:
  void Serve(ResponseWriter& w, const Request&) override { w.Write("ok\n"); }
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// A GET whose head is exactly size bytes.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

class ConnTest : public ::testing::Test {
 protected:
  ConnTest()
      : conns_(handler_, [](ConnOptions& o) { o.waitingTasks = 8; }),
        host_(&conns_.host()),
        loop_(&conns_.loop()) {}

  net::NativeSocket accept() { return conns_.Accept(); }
  CounterTotals counts() const { return conns_.Counts(); }

  // The replies written so far, each counted by its status line.
  int replies(net::NativeSocket fd) const {
    const std::string& out = loop_->Output(fd);
    int n = 0;
    for (std::size_t at = out.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = out.find("HTTP/1.1 200 OK", at + 1))
      ++n;
    return n;
  }

  OkHandler handler_;
  ScriptedConns conns_;
  ConnHost* host_;
  ScriptedLoop* loop_;
};

// The end of the peer's input, wherever it falls among the events, closes the connection once
// its replies are out.
TEST_F(ConnTest, EndOfInputClosesAfterTheRepliesWhateverTheOrder) {
  struct Row {
    const char* name;
    int requestsBefore;          // answered before the last request
    milliseconds idle;           // then idle this long
    int pipelined;               // requests in the last send
    bool endWithTheLastRequest;  // the end in the same event as the last bytes
  } rows[] = {
      {"first request, end with it", 0, {}, 1, true},
      {"first request, end after it", 0, {}, 1, false},
      {"after a reply, end with the next", 1, {}, 1, true},
      {"after a reply, end after the next", 1, {}, 1, false},
      {"parked, end with the next", 1, milliseconds(2500), 1, true},
      {"parked, end after the next", 1, milliseconds(2500), 1, false},
      {"pipelined, end with them", 0, {}, 3, true},
      {"pipelined, end after them", 0, {}, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const net::NativeSocket fd = accept();
    for (int i = 0; i < row.requestsBefore; ++i) {
      loop_->Input(fd, kGet);
      loop_->Settle();
    }
    loop_->Advance(row.idle);
    loop_->Settle();
    std::string last;
    for (int i = 0; i < row.pipelined; ++i)
      last += kGet;
    loop_->Input(fd, last);
    if (row.endWithTheLastRequest) loop_->EndInput(fd);
    loop_->Settle();
    if (!row.endWithTheLastRequest) {
      loop_->EndInput(fd);
      loop_->Settle();
    }
    EXPECT_EQ(replies(fd), row.requestsBefore + row.pipelined);
    EXPECT_TRUE(loop_->Closed(fd));
  }
  EXPECT_EQ(host_->openConns(), 0u);
  EXPECT_EQ(counts().closed(CloseReason::kPeerEnded), std::size(rows));
}

// Every wait the server bounds ends when its time is up on the loop's clock, and the connection
// closes then, not before.
TEST_F(ConnTest, EachDeadlineEndsItsWait) {
  struct Row {
    const char* name;
    std::string sent;    // all the peer sends
    std::size_t room;    // what the peer's side takes of the reply
    milliseconds lasts;  // the wait
    Deadlines::Kind kind;
    CloseReason reason;
  } rows[] = {
      {"a first head that never comes", "", SIZE_MAX, seconds(5), Deadlines::Kind::kHead,
       CloseReason::kDeadline},
      {"a head that stops in the middle", "GET / HTTP/1.1\r\nHo", SIZE_MAX, seconds(5),
       Deadlines::Kind::kHead, CloseReason::kDeadline},
      {"4 bytes of a second head", std::string(kGet) + "GET ", SIZE_MAX, seconds(5),
       Deadlines::Kind::kHead, CloseReason::kDeadline},
      {"a kept connection with nothing more", std::string(kGet), SIZE_MAX, std::chrono::minutes(10),
       Deadlines::Kind::kIdle, CloseReason::kDeadline},
      // Too long once out of time: the reply closes the connection.
      {"a body that stops coming", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc",
       SIZE_MAX, seconds(5), Deadlines::Kind::kBodyDrop, CloseReason::kAfterReply},
      {"a reader that takes nothing of the reply", std::string(kGet), 0, seconds(60),
       Deadlines::Kind::kStall, CloseReason::kDeadline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CounterTotals before = counts();
    const net::NativeSocket fd = accept();
    loop_->Room(fd, row.room);
    loop_->Input(fd, row.sent);
    loop_->Settle();
    loop_->Advance(row.lasts - milliseconds(10));
    loop_->Settle();
    EXPECT_FALSE(loop_->Closed(fd)) << "closed early";
    loop_->Advance(milliseconds(20));
    loop_->Settle();
    // A lingering close reads and drops for a while after the reply.
    loop_->Advance(seconds(1));
    loop_->Settle();
    EXPECT_TRUE(loop_->Closed(fd));
    const CounterTotals after = counts();
    EXPECT_EQ(after.fired(row.kind) - before.fired(row.kind), 1u);
    EXPECT_EQ(after.closed(row.reason) - before.closed(row.reason), 1u);
  }
  EXPECT_EQ(host_->openConns(), 0u);
}

TEST_F(ConnTest, AResetAnywhereClosesWithNothingMoreWritten) {
  struct Row {
    const char* name;
    std::string sent;
  } rows[] = {{"before any byte", ""},
              {"in the middle of a head", "GET / HTTP/1.1\r\n"},
              {"while kept alive", std::string(kGet)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const net::NativeSocket fd = accept();
    loop_->Input(fd, row.sent);
    loop_->Settle();
    const std::size_t written = loop_->Output(fd).size();
    loop_->Reset(fd);
    loop_->Settle();
    EXPECT_TRUE(loop_->Closed(fd));
    EXPECT_EQ(loop_->Output(fd).size(), written);
  }
  EXPECT_EQ(host_->openConns(), 0u);
  EXPECT_EQ(counts().closed(CloseReason::kFailed), std::size(rows));
}

// A kept connection that waits longer than the short wait holds no task and no buffers,
// whatever its last read was; the first bytes of its next request do not start the head's
// deadline until there are four; its next request starts a new task; and it still closes when
// its idle time after the last reply is up.
TEST_F(ConnTest, AnIdleConnectionHoldsNothingAfterTheShortWait) {
  struct Row {
    const char* name;
    std::string request;
    std::string_view early;  // the first bytes of the next request, sent after the reply
  } rows[] = {
      {"a plain request", std::string(kGet), ""},
      {"a head that filled the read's room exactly", headOfSize(kConnBufferBytes), ""},
      {"three bytes of the next request", std::string(kGet), "GET"},
      {"both", headOfSize(kConnBufferBytes), "GE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const net::NativeSocket fd = accept();
    loop_->Input(fd, row.request);
    loop_->Settle();
    ASSERT_EQ(replies(fd), 1);
    if (!row.early.empty()) loop_->Input(fd, row.early);
    loop_->Settle();
    EXPECT_EQ(counts().holdingTask, 1u) << "waits with its task for a short while";
    loop_->Advance(Conn::kParkAfter + milliseconds(100));
    loop_->Settle();
    CounterTotals c = counts();
    EXPECT_EQ(c.parked, 1u);
    EXPECT_EQ(c.holdingTask, 0u);
    EXPECT_EQ(c.buffersLent, 0u);
    // Longer than a head may take: the head has not begun.
    loop_->Advance(host_->options().headTimeout + seconds(1));
    loop_->Settle();
    ASSERT_FALSE(loop_->Closed(fd));
    loop_->Input(fd, kGet.substr(row.early.size()));
    loop_->Settle();
    EXPECT_EQ(replies(fd), 2);
    loop_->Advance(std::chrono::minutes(10) - milliseconds(10));
    loop_->Settle();
    EXPECT_FALSE(loop_->Closed(fd));
    loop_->Advance(milliseconds(20));
    loop_->Settle();
    EXPECT_TRUE(loop_->Closed(fd));
    c = counts();
    EXPECT_EQ(c.parked + c.holdingTask + c.buffersLent + c.open, 0u);
  }
}

// A socket is read once the loop tells of input, not first to find it empty: as the connection
// is accepted, between the pieces of a head or a body, and before the next request.
TEST_F(ConnTest, ASocketIsNotReadBeforeTheLoopTellsOfInput) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // each sent once the one before has been read
    int replies;
  } rows[] = {
      {"a request after the connect", {std::string(kGet)}, 1},
      {"a head in three pieces", {"GET / HT", "TP/1.1\r\nHo", "st: t\r\n\r\n"}, 1},
      {"a body in two pieces",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n", "01234", "56789"},
       1},
      {"the next request after the reply", {std::string(kGet), std::string(kGet)}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = loop_->EmptyReads();
    const net::NativeSocket fd = accept();
    loop_->Settle();
    for (const std::string& piece : row.pieces) {
      loop_->Input(fd, piece);
      loop_->Settle();
    }
    EXPECT_EQ(replies(fd), row.replies);
    EXPECT_EQ(loop_->EmptyReads() - before, 0);
  }
}

// Only so many kept connections of a worker wait with their task: the rest park at once, and
// are served all the same.
TEST_F(ConnTest, KeptConnectionsBeyondTheWaitingTasksParkAtOnce) {
  const std::size_t tasks = host_->options().waitingTasks;
  const std::size_t n = tasks + 3;
  std::vector<net::NativeSocket> fds;
  for (std::size_t i = 0; i < n; ++i) {
    fds.push_back(accept());
    loop_->Input(fds.back(), kGet);
    loop_->Settle();
  }
  CounterTotals c = counts();
  EXPECT_EQ(c.holdingTask, tasks);
  EXPECT_EQ(c.parked, 3u);
  loop_->Advance(Conn::kParkAfter + milliseconds(100));
  loop_->Settle();
  c = counts();
  EXPECT_EQ(c.holdingTask, 0u);
  EXPECT_EQ(c.parked, n);
  EXPECT_EQ(c.buffersLent, 0u);
  for (net::NativeSocket fd : fds)
    loop_->Input(fd, kGet);
  loop_->Settle();
  for (net::NativeSocket fd : fds)
    EXPECT_EQ(replies(fd), 2);
  EXPECT_EQ(counts().repliesWith(200), 2 * n);
}

// The order in which a pass sees what came at once: the events first, then the deadlines that
// are due, then the waits they end. A head whose bytes come in the pass in which its deadline
// passes is too late.
TEST_F(ConnTest, AHeadThatComesInThePassItsDeadlinePassesIsTooLate) {
  const net::NativeSocket fd = accept();
  loop_->Advance(seconds(5));
  loop_->Input(fd, kGet);
  loop_->Settle();
  EXPECT_EQ(loop_->Output(fd), "");
  EXPECT_TRUE(loop_->Closed(fd));
}

TEST_F(ConnTest, AfterTheStopARequestGetsNoReplyAndAReplyUnderWayGoesOutWhole) {
  const net::NativeSocket kept = accept();
  loop_->Input(kept, kGet);
  loop_->Settle();
  const net::NativeSocket busy = accept();
  loop_->Room(busy, 10);
  loop_->Input(busy, kGet);
  loop_->Settle();
  ASSERT_EQ(loop_->Output(busy).size(), 10u);

  conns_.Stop();
  loop_->Input(kept, kGet);
  loop_->Room(busy, SIZE_MAX);
  loop_->Settle();
  EXPECT_EQ(replies(kept), 1);
  EXPECT_TRUE(loop_->Closed(kept));
  EXPECT_EQ(replies(busy), 1);
  EXPECT_TRUE(loop_->Output(busy).ends_with("\r\n\r\nok\n"));
  EXPECT_TRUE(loop_->Closed(busy));
}

// Rules found broken once, as rows: every byte of a first head counts against its budget, and a
// 100-continue never answered closes the connection, whatever the route.
TEST_F(ConnTest, HeadBudgetAndUnansweredContinue) {
  const auto head = headOfSize;
  struct Row {
    const char* name;
    std::string request;
    std::string_view replyStarts;
    bool closes;
  } rows[] = {
      {"a first head of 1,052,672 bytes", head(1'052'672), "HTTP/1.1 200 OK\r\n", false},
      {"a first head of 1,052,673 bytes", head(1'052'673),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
      {"OPTIONS * with Expect: 100-continue and its body",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const net::NativeSocket fd = accept();
    loop_->Input(fd, row.request);
    loop_->Settle();
    loop_->Advance(std::chrono::seconds(1));  // past a lingering close
    loop_->Settle();
    EXPECT_TRUE(loop_->Output(fd).starts_with(row.replyStarts)) << loop_->Output(fd).substr(0, 80);
    EXPECT_EQ(loop_->Closed(fd), row.closes);
  }
  EXPECT_EQ(counts().directRepliesWith(431), 1u);
  EXPECT_EQ(counts().closed(CloseReason::kHeadError), 1u);
}

// A long head's memory stays in the heap for the next one while they keep coming, and goes
// back to the system a second after the last; short heads never ask for it.
TEST_F(ConnTest, TheMemoryOfLongHeadsGoesBackASecondAfterTheLast) {
  const auto released = [this] { return counts().fired(Deadlines::Kind::kRelease); };
  const net::NativeSocket fd = accept();
  for (int i = 0; i < 3; ++i) {
    loop_->Input(fd, kGet);
    loop_->Settle();
    loop_->Advance(milliseconds(600));
    loop_->Settle();
  }
  EXPECT_EQ(replies(fd), 3);
  EXPECT_EQ(released(), 0u) << "short heads";

  for (int i = 0; i < 3; ++i) {
    loop_->Input(fd, headOfSize(100'000));
    loop_->Settle();
    loop_->Advance(milliseconds(600));
    loop_->Settle();
  }
  EXPECT_EQ(replies(fd), 6);
  EXPECT_EQ(released(), 0u) << "while long heads come less than a second apart";
  loop_->Advance(milliseconds(500));
  loop_->Settle();
  EXPECT_EQ(released(), 1u) << "a second after the last long head";

  const net::NativeSocket other = accept();
  loop_->Input(other, headOfSize(100'000));
  loop_->Settle();
  loop_->EndInput(other);
  loop_->Settle();
  EXPECT_TRUE(loop_->Closed(other));
  loop_->Advance(milliseconds(1100));
  loop_->Settle();
  EXPECT_EQ(released(), 2u) << "after a long head on a connection that closed";
}

// A head whose bytes have all come is read a piece at a time among the other connections of
// its worker: a short request that came behind it on another connection is answered before
// most of it was read, not after all of it.
TEST(ConnFairnessTest, ALongHeadLetsTheOthersRunWhileItIsRead) {
  struct Recorder : RequestHandler {
    ScriptedConns* conns = nullptr;
    std::string firstTarget;
    std::uint64_t readBeforeFirst = 0;
    void Serve(ResponseWriter& w, const Request& r) override {
      if (firstTarget.empty()) {
        firstTarget = r.target;
        readBeforeFirst = conns->Counts().bytesRead;
      }
      w.Write("ok\n");
    }
  } handler;
  ScriptedConns conns(handler);
  handler.conns = &conns;
  ScriptedLoop& loop = conns.loop();
  const net::NativeSocket longHead = conns.Accept();
  const net::NativeSocket shortOne = conns.Accept();
  loop.Input(longHead, headOfSize(1'000'000));
  loop.Input(shortOne, "GET /short HTTP/1.1\r\nHost: t\r\n\r\n");
  loop.Settle();
  EXPECT_EQ(handler.firstTarget, "/short");
  EXPECT_LT(handler.readBeforeFirst, 700'000u);
  EXPECT_TRUE(loop.Output(longHead).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(loop.Output(shortOne).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace lib::http
