// Connection handling seen from the wire: heads the server cannot read, limits, bodies,
// keep-alive, Expect, and the request-head deadline.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/shared_server.h"

namespace e2e {
namespace {

using ConnectionTest = SharedServerTest;

constexpr std::size_t kHeadLimit = 1'048'576;
constexpr std::size_t kHeadLimitWithReadAhead = 1'052'672;
constexpr std::size_t kMaxHeaderFields = 500;
constexpr std::size_t kBodyDrainLimit = 262'144;

// The request-head deadline is 5 s; accept some scheduling slack either side.
constexpr milliseconds kDeadlineMin{4500};
constexpr milliseconds kDeadlineMax{7000};

// A GET / whose head holds `fields` header fields in all, Host included.
std::string requestWithFields(std::size_t fields) {
  std::string head = "GET / HTTP/1.1\r\nHost: e2e\r\n";
  for (std::size_t i = 1; i < fields; ++i)
    head += "X-F" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

// A GET / whose head is exactly `size` bytes long, padded in one header value.
std::string requestOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: e2e\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// One row per reply to a head that cannot be read; the reader's own table has every case.
TEST_F(ConnectionTest, HeadsThatCannotBeRead) {
  ASSERT_EQ(kPlain400.size(), 103u);
  ASSERT_EQ(k431.size(), 143u);
  const std::vector<Exchange> rows = {
      {"request line without two spaces", "GET/health HTTP/1.1\r\nHost: e2e\r\n\r\n",
       std::string(kPlain400), After::kLingers},
      {"Transfer-Encoding gzip on HTTP/1.1", GetRequest("/", "Transfer-Encoding: gzip\r\n"),
       std::string(k501), After::kLingers},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: e2e\r\n\r\n", std::string(k505), After::kLingers},
      {"no Host over HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", std::string(kMissingHost),
       After::kLingers},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", std::string(kMalformedHost),
       After::kLingers},
  };
  // The peer may still be sending the rest of a head the server could not read: every reply
  // is followed by a half-close, and the server reads and drops for a while before it closes.
  ExpectExchangesAtOnce(port(), rows);
}

TEST_F(ConnectionTest, HeadsThatAreServed) {
  const std::vector<Exchange> rows = {
      {"Transfer-Encoding is ignored over HTTP/1.0",
       "GET /health HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16"}, kHealthBody),
       After::kCloses},
      {"continuation line", GetRequest("/health", "X-A: 1\r\n  more\r\n"), kHealth,
       After::kStaysOpen},
      {"bytes above 0x7F in a value", GetRequest("/health", "X-A: \xc3\xa9\r\n"), kHealth,
       After::kStaysOpen},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: e2e\n\n", kHealth, After::kStaysOpen},
      {"Expect: 100-continue without a body has no effect",
       GetRequest("/health", "Expect: 100-continue\r\n"), kHealth, After::kStaysOpen},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

TEST_F(ConnectionTest, HeadSizeLimits) {
  const std::vector<Exchange> rows = {
      {"500 header fields", requestWithFields(kMaxHeaderFields), kHello, After::kStaysOpen},
      {"501 header fields", requestWithFields(kMaxHeaderFields + 1), std::string(k431),
       After::kLingers},
      // On a fresh connection every byte read counts, from the first.
      {"head of 1,048,576 bytes", requestOfSize(kHeadLimit), kHello, After::kStaysOpen},
      {"head of 1,052,672 bytes", requestOfSize(kHeadLimitWithReadAhead), kHello,
       After::kStaysOpen},
      {"head of 1,052,673 bytes", requestOfSize(kHeadLimitWithReadAhead + 1), std::string(k431),
       After::kLingers},
      {"head of 1,056,768 bytes", requestOfSize(kHeadLimitWithReadAhead + 4096), std::string(k431),
       After::kLingers},
      {"head over 1,052,672 bytes", requestOfSize(kHeadLimitWithReadAhead + 8192),
       std::string(k431), After::kLingers},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

TEST_F(ConnectionTest, PeerThatSendsNothingAndLeavesGetsNoReply) {
  Conn conn = Connect(port());
  conn.CloseWrite();
  ReadResult r = conn.ReadUntilClose();
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.end, End::kEof) << Name(r.end);
}

TEST_F(ConnectionTest, PeerThatLeavesInTheMiddleOfAHeadGetsPlain400) {
  Conn conn = Connect(port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: e2e\r\nX-Partial: 1\r\n"));
  conn.CloseWrite();
  ReadResult r = conn.ReadUntilClose();
  EXPECT_EQ(r.data, kPlain400);
  EXPECT_EQ(r.end, End::kEof) << Name(r.end);
}

// A peer that half-closes right behind its last request gets every reply, then the end of
// its input: the connection closes at once after the last reply, whatever state it was in and
// whether the FIN came in the request's own segment or in one of its own.
TEST_F(ConnectionTest, PeerThatEndsItsInputBehindARequestIsClosedAfterTheReply) {
  struct Row {
    const char* name;
    bool answerFirst;     // a GET / is answered first on the same connection
    milliseconds pause;   // then the connection stays idle this long
    std::string last;     // the bytes the FIN follows
    std::string replies;  // to them
  };
  const std::string keepAlive10 =
      Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16", "Connection: keep-alive"},
            kHealthBody);
  const std::vector<Row> rows = {
      {"first request", false, {}, GetRequest("/health"), kHealth},
      {"after a reply", true, {}, GetRequest("/health"), kHealth},
      // Past the short wait after a reply: the connection waits parked.
      {"parked", true, milliseconds(2300), GetRequest("/health"), kHealth},
      {"pipelined", false, {}, GetRequest("/") + GetRequest("/health"), kHello + kHealth},
      {"HTTP/1.0 keep-alive",
       false,
       {},
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       keepAlive10},
      {"POST with its body",
       false,
       {},
       PostRequest("/", "Content-Length: 3\r\n", "abc"),
       MethodNotAllowed()},
  };
  std::vector<std::thread> cases;
  for (const Row& row : rows) {
    for (const bool oneSegment : {true, false}) {
      cases.emplace_back([&row, oneSegment, port = port()] {
        SCOPED_TRACE(std::string(row.name) +
                     (oneSegment ? ", FIN with the request" : ", FIN in a segment of its own"));
        Conn conn = Connect(port);
        if (row.answerFirst) {
          ASSERT_TRUE(conn.Send(GetRequest("/")));
          ASSERT_EQ(MaskDates(conn.Read(kHello.size()).data), kHello);
          std::this_thread::sleep_for(row.pause);
        }
        if (oneSegment) {
          ASSERT_TRUE(conn.SendAndCloseWrite(row.last));
        } else {
          ASSERT_TRUE(conn.Send(row.last));
          conn.CloseWrite();
        }
        const ReadResult r = conn.ReadUntilClose();
        EXPECT_EQ(MaskDates(r.data), row.replies);
        EXPECT_EQ(r.end, End::kEof) << Name(r.end) << " after " << Seconds(r.elapsed) << " s";
      });
    }
  }
  for (auto& t : cases)
    t.join();
}

TEST_F(ConnectionTest, Http2PrefaceGetsTheRouters400AndACLose) {
  // The rest of the preface is left unread, so the close lingers.
  ExpectExchange(
      port(), {"PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
               Reply("HTTP/1.1 400 Bad Request", {"Connection: close", kDate, "Content-Length: 0"}),
               After::kLingers});
}

TEST_F(ConnectionTest, RequestsOneAfterAnotherOnOneConnection) {
  Conn conn = Connect(port());
  ASSERT_TRUE(conn.Send(GetRequest("/health")));
  EXPECT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
  ASSERT_TRUE(conn.Send(GetRequest("/")));
  EXPECT_EQ(MaskDates(conn.Read(kHello.size()).data), kHello);
  ExpectEnding(conn, After::kStaysOpen);
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Conn conn = Connect(port());
  ASSERT_TRUE(conn.Send(GetRequest("/health") + GetRequest("/") +
                        "HEAD /health HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  const std::string headHealth = Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 16"});
  const std::string want = kHealth + kHello + headHealth;
  EXPECT_EQ(MaskDates(conn.Read(want.size()).data), want);
  ExpectEnding(conn, After::kStaysOpen);
}

TEST_F(ConnectionTest, PipelinedAfterAPostWithItsStrayLineEnd) {
  // Some clients put CR LF after a POST body; it must not spoil the next request.
  Conn conn = Connect(port());
  ASSERT_TRUE(
      conn.Send(PostRequest("/", "Content-Length: 3\r\n", "abc") + "\r\n" + GetRequest("/health")));
  const std::string want = MethodNotAllowed() + kHealth;
  EXPECT_EQ(MaskDates(conn.Read(want.size()).data), want);
  ExpectEnding(conn, After::kStaysOpen);
}

TEST_F(ConnectionTest, RequestBodies) {
  const std::string closeReply = MethodNotAllowed("HTTP/1.1", "Connection: close");
  const std::vector<Exchange> rows = {
      {"POST of 100 bytes: dropped, connection kept",
       PostRequest("/", "Content-Length: 100\r\n", std::string(100, 'b')), MethodNotAllowed(),
       After::kStaysOpen},
      {"POST of 262,143 bytes: dropped, connection kept",
       PostRequest("/", "Content-Length: 262143\r\n", std::string(kBodyDrainLimit - 1, 'b')),
       MethodNotAllowed(), After::kStaysOpen},
      {"POST declaring 262,144 bytes: not read, half-close",
       PostRequest("/", "Content-Length: 262144\r\n"), closeReply, After::kLingers},
      {"chunked body: dropped, connection kept",
       PostRequest("/", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       MethodNotAllowed(), After::kStaysOpen},
      {"chunked in capitals",
       PostRequest("/", "Transfer-Encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n"),
       MethodNotAllowed(), After::kStaysOpen},
      // Both framings at once: read as chunked, but the connection is not trusted afterwards.
      {"chunked and Content-Length",
       PostRequest("/", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                   "5\r\nhello\r\n0\r\n\r\n"),
       closeReply, After::kEof},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

// A POST whose body, read where its head was, has "close" where the head's Connection field
// had "keep-alive": a server that read its head's bytes after the body would close.
std::string postAskingToCloseInItsBody() {
  const std::string head = PostRequest("/", "Connection: keep-alive\r\nContent-Length: 80\r\n");
  std::string body(80, 'x');
  body.replace(head.find("Connection"), 10, "Connection");
  body.replace(head.find("keep-alive"), 10, "close     ");
  return head + body;
}

// GET //a...a (a path of 2,101 bytes): a redirect whose body outgrows the reply buffer.
std::string longRedirect() {
  const std::string target = std::string("/") + std::string(2100, 'a');
  const std::string body = "<a href=\"" + target + "\">Temporary Redirect</a>.\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return Reply("HTTP/1.1 307 Temporary Redirect",
               {"Content-Type: text/html; charset=utf-8", "Location: " + target, kDate,
                "Transfer-Encoding: chunked"},
               std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
}

// The same bytes, sent at once on one connection and in pieces with pauses on another, get
// the same replies and the same ending: a reply depends on the bytes, not on their timing.
TEST_F(ConnectionTest, RepliesDoNotDependOnHowTheBytesArrive) {
  const std::string post10 =
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\n";
  const std::string askingToClose = postAskingToCloseInItsBody();
  const std::size_t headEnd = askingToClose.find("\r\n\r\n") + 4;
  const std::string chunkedHead = PostRequest("/", "Transfer-Encoding: chunked\r\n");
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string reply;
  } rows[] = {
      {"a body after its head",
       {PostRequest("/", "Content-Length: 100\r\n", std::string(40, 'b')), std::string(60, 'c')},
       MethodNotAllowed()},
      {"an HTTP/1.0 body asking for keep-alive, after its head",
       {post10 + std::string(40, 'b'), std::string(60, 'c')},
       MethodNotAllowed("HTTP/1.0", "Connection: keep-alive")},
      {"a body that reads as a request asking to close, after its head",
       {askingToClose.substr(0, headEnd), askingToClose.substr(headEnd)},
       MethodNotAllowed()},
      {"a long redirect, its body after its head",
       {std::string("GET //") + std::string(2100, 'a') +
            " HTTP/1.1\r\nHost: e2e\r\nContent-Length: 10\r\n\r\n",
        "0123456789"},
       longRedirect()},
      {"pipelined requests cut inside the second head",
       {GetRequest("/health") + "GET / HT", "TP/1.1\r\nHost: e2e\r\n\r\n"},
       kHealth + kHello},
      {"a chunked body cut inside a chunk's size",
       {chunkedHead + "1", std::string("0\r\n") + std::string(16, 'c') + "\r\n0\r\n\r\n"},
       MethodNotAllowed()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string whole;
    for (const std::string& piece : row.pieces)
      whole += piece;
    for (const bool inPieces : {false, true}) {
      SCOPED_TRACE(inPieces ? "in pieces" : "at once");
      Conn conn = Connect(port());
      ASSERT_TRUE(inPieces ? conn.SendPieces(row.pieces, milliseconds(100)) : conn.Send(whole));
      EXPECT_EQ(MaskDates(conn.Read(row.reply.size()).data), row.reply);
      ExpectEnding(conn, After::kStaysOpen);
    }
  }
}

TEST_F(ConnectionTest, Expect100ContinueGetsNoInterimReplyAndCloses) {
  Conn conn = Connect(port());
  // The final reply must come without the body having been sent.
  ASSERT_TRUE(conn.Send(GetRequest("/health", "Expect: 100-continue\r\nContent-Length: 10\r\n")));
  ReadResult reply = conn.Read(kHealthClose.size());
  EXPECT_EQ(MaskDates(reply.data), kHealthClose) << Name(reply.end);
  ASSERT_TRUE(conn.Send("0123456789"));
  ReadResult rest = conn.ReadUntilClose();
  EXPECT_EQ(rest.data, "");
  EXPECT_EQ(rest.end, End::kEof) << Name(rest.end);
}

TEST_F(ConnectionTest, ExpectOutcomes) {
  const std::vector<Exchange> rows = {
      {"100-continue with a body too long to drop",
       GetRequest("/health", "Expect: 100-continue\r\nContent-Length: 300000\r\n"), kHealthClose,
       After::kLingers},
      {"any other expectation", GetRequest("/health", "Expect: foo\r\n"),
       Reply("HTTP/1.1 417 Expectation Failed", {"Connection: close", kDate, "Content-Length: 0"}),
       After::kCloses},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

// The head deadline ends a connection with no reply, about 5 s after it started counting.
void expectClosedSilentlyAtTheDeadline(Conn& conn) {
  ReadResult r = conn.Read(kUntilClose, milliseconds(9000));
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.end, End::kEof) << Name(r.end);
  EXPECT_GE(r.elapsed, kDeadlineMin) << Seconds(r.elapsed);
  EXPECT_LE(r.elapsed, kDeadlineMax) << Seconds(r.elapsed);
}

// The slow cases run side by side, so the whole test takes about 7 s.
TEST_F(ConnectionTest, RequestHeadDeadline) {
  std::vector<std::thread> cases;

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("a client that sends nothing is closed after about 5 s");
    Conn conn = Connect(port);
    expectClosedSilentlyAtTheDeadline(conn);
  });

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("4 bytes of a second request, then nothing: closed about 5 s later");
    Conn conn = Connect(port);
    ASSERT_TRUE(conn.Send(GetRequest("/health")));
    ASSERT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
    ASSERT_TRUE(conn.Send("GET "));
    expectClosedSilentlyAtTheDeadline(conn);
  });

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("a kept connection that sends nothing stays open past 5 s");
    Conn conn = Connect(port);
    ASSERT_TRUE(conn.Send(GetRequest("/health")));
    ASSERT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
    ReadResult r = conn.Read(kUntilClose, milliseconds(7000));
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.end, End::kTimeout) << "at " << Seconds(r.elapsed) << " s: " << Name(r.end);
    ExpectEnding(conn, After::kStaysOpen);
  });

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("the deadline bounds the whole head, however steadily it trickles in");
    Conn conn = Connect(port);
    auto start = Clock::now();
    ReadResult r;
    for (int i = 0; i < 12; ++i) {
      std::string piece =
          i == 0 ? "GET / HTTP/1.1\r\nHost: e2e\r\n" : "X-" + std::to_string(i) + ": v\r\n";
      if (!conn.Send(piece)) break;
      r = conn.Read(kUntilClose, milliseconds(700));
      if (r.end != End::kTimeout) break;
    }
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.data, "");
    // The last piece may still sit unread in the server's buffer at the close, so a reset is
    // as good as EOF here.
    EXPECT_TRUE(r.end == End::kEof || r.end == End::kReset) << Name(r.end);
    EXPECT_GE(elapsed, kDeadlineMin) << Seconds(elapsed);
    EXPECT_LE(elapsed, kDeadlineMax) << Seconds(elapsed);
  });

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("TLS handshake bytes without a line feed: closed after about 5 s, no reply");
    Conn conn = Connect(port);
    ASSERT_TRUE(conn.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    ReadResult r = conn.Read(kUntilClose, milliseconds(9000));
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(r.end == End::kEof || r.end == End::kReset) << Name(r.end);
    EXPECT_GE(r.elapsed, kDeadlineMin) << Seconds(r.elapsed);
    EXPECT_LE(r.elapsed, kDeadlineMax) << Seconds(r.elapsed);
  });

  cases.emplace_back([port = port()] {
    SCOPED_TRACE("a head sent in pieces within 5 s is served");
    Conn conn = Connect(port);
    ASSERT_TRUE(conn.SendPieces({"GET /hea", "lth HTTP/1.1\r\n", "Host: e2e\r\n", "\r\n"},
                                milliseconds(600)));
    EXPECT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
  });

  for (auto& t : cases)
    t.join();
}

}  // namespace
}  // namespace e2e
