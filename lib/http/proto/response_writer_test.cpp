#include "lib/http/proto/response_writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace lib::http {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Replaces the 29-character Date value with a fixed one after checking its form.
std::string maskDate(std::string s) {
  static const std::regex kDate(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
      "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::smatch m;
  if (std::regex_search(s, m, kDate)) {
    s.replace(m.position(0), m.length(0), "Date: D\r\n");
  }
  return s;
}

struct Reply {
  std::string bytes;  // Date masked
  bool close = false;
  bool endsByClose = false;
};

struct Fixture {
  Request req;
  std::string out;
  ResponseWriter w;

  explicit Fixture(std::string_view method, int minor = 1) {
    req.method = method;
    req.target = "/";
    req.major = 1;
    req.minor = minor;
    w.Reset(req, &out, nullptr);
  }
  Reply finish() {
    w.Finish();
    return {maskDate(out), w.closeAfterReply(), w.endsByClose()};
  }
};

void writeJSONLike(ResponseWriter& w, std::string_view body) {
  w.header().Set("Content-Type", kJsonType);
  w.WriteStatus(200);
  w.Write(body);
}

TEST(ResponseWriterTest, EndpointRepliesAreExact) {
  const std::string health = "{\"status\":\"ok\"}\n";
  struct Row {
    const char* name;
    const char* method;
    int minor;
    const char* connection;  // the request's Connection field, or null
    std::string want;
    bool close;
  } rows[] = {
      {"GET 1.1", "GET", 1, nullptr,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\n\r\n" +
           health,
       false},
      {"HEAD keeps the length", "HEAD", 1, nullptr,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\n\r\n",
       false},
      {"1.0 without keep-alive", "GET", 0, nullptr,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\n\r\n" +
           health,
       true},
      {"1.0 keep-alive", "GET", 0, "keep-alive",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\nConnection: keep-alive\r\n\r\n" +
           health,
       false},
      {"1.0 lists both keep-alive and close: close wins, no keep-alive line", "GET", 0,
       "keep-alive, close",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\n\r\n" +
           health,
       true},
      {"1.1 asks to close", "GET", 1, "close",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 16\r\nConnection: close\r\n\r\n" +
           health,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.method, row.minor);
    if (row.connection) f.req.header.push_back({"Connection", row.connection});
    writeJSONLike(f.w, health);
    Reply r = f.finish();
    EXPECT_EQ(r.bytes, row.want);
    EXPECT_EQ(r.close, row.close);
  }
}

TEST(ResponseWriterTest, DateIsImfFixdate) {
  Fixture f("GET");
  writeJSONLike(f.w, "{}\n");
  f.w.Finish();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(f.out, m, std::regex("\r\nDate: ([^\r]*)\r\n")));
  EXPECT_EQ(m[1].length(), 29);
  EXPECT_EQ(maskDate(f.out).find("Date: D\r\n"), f.out.find("Date: "));
  EXPECT_EQ(f.out.size(), 17u + 47u + 37u + 19u + 2u + 3u);
}

TEST(ResponseWriterTest, BodyBeyondTheReplyBufferIsChunkedOn11AndEndsByCloseOn10) {
  const std::string head11 =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n";
  const std::string head10 =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\n";
  const std::string fits(kReplyBufferBytes, 'x');
  const std::string over(kReplyBufferBytes + 1, 'x');
  const std::string thousand(1000, 'x');
  struct Row {
    const char* name;
    int minor;
    std::vector<std::string> writes;
    std::string want;
    bool endsByClose;
  } rows[] = {
      {"a body that fills the buffer keeps its length",
       1,
       {fits},
       head11 + "Content-Length: 2048\r\n\r\n" + fits,
       false},
      {"one byte more goes chunked",
       1,
       {over},
       head11 + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + over + "\r\n0\r\n\r\n",
       false},
      {"over HTTP/1.0 it has no length and ends by the close",
       0,
       {over},
       head10 + "\r\n" + over,
       true},
      {"small writes that overflow go on as full chunks",
       1,
       {thousand, thousand, thousand},
       head11 + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
           "\r\n3b8\r\n" + std::string(952, 'x') + "\r\n0\r\n\r\n",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f("GET", row.minor);
    f.w.header().Set("Content-Type", kJsonType);
    f.w.WriteStatus(200);
    for (const std::string& piece : row.writes)
      f.w.Write(piece);
    Reply r = f.finish();
    EXPECT_EQ(r.bytes, row.want);
    EXPECT_EQ(r.close, row.endsByClose);
    EXPECT_EQ(r.endsByClose, row.endsByClose);
  }
}

TEST(ResponseWriterTest, EmptyBodyGetsLengthZeroExceptForHead) {
  Fixture get("GET");
  get.w.WriteStatus(200);
  EXPECT_EQ(get.finish().bytes, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  Fixture head("HEAD");
  head.w.WriteStatus(200);
  EXPECT_EQ(head.finish().bytes, "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n");
  Fixture none("GET");  // a handler that writes nothing gets status 200
  EXPECT_EQ(none.finish().bytes, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseWriterTest, ExpectationFailedReplyKeepsItsConnectionFieldInPlace) {
  Fixture f("GET");
  f.w.header().Set("Connection", "close");
  f.w.WriteStatus(417);
  Reply r = f.finish();
  EXPECT_EQ(r.bytes,
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(r.close);
}

TEST(ResponseWriterTest, SnapshotFieldsAreSortedSanitisedAndFrozen) {
  Fixture f("GET");
  f.w.header().Set("X-B", " two \r\nlines ");
  f.w.header().Add("X-A", "first");
  f.w.header().Add("X-A", "second");
  f.w.header().Set("Bad Name", "dropped");
  f.w.WriteStatus(204);
  f.w.header().Set("X-Late", "never sent");
  EXPECT_FALSE(f.w.Write("body").ok);  // 204 carries no body
  EXPECT_EQ(f.finish().bytes,
            "HTTP/1.1 204 No Content\r\nX-A: first\r\nX-A: second\r\nX-B: two   lines\r\n"
            "Date: D\r\n\r\n");
}

TEST(ResponseWriterTest, DeclaredLengthIsKeptAndOverrunRefused) {
  Fixture f("GET");
  f.w.header().Set("Content-Length", "3");
  f.w.WriteStatus(200);
  EXPECT_TRUE(f.w.Write("ab").ok);
  EXPECT_FALSE(f.w.Write("cd").ok);
  f.w.Finish();
  EXPECT_TRUE(f.w.lengthMismatch());
  EXPECT_NE(f.out.find("Content-Length: 3\r\n"), std::string::npos);
}

// The connection's part just before the head: one of the writer's close setters.
struct OnHead : HeadObserver {
  void (ResponseWriter::*act)();
  explicit OnHead(void (ResponseWriter::*a)()) : act(a) {}
  void BeforeHead(ResponseWriter& w) override { (w.*act)(); }
  void SettleBodyNow(ResponseWriter&) override {}
};

// What the connection does just before the head: the stop switches keep-alive off; a rule of
// the connection (framing it cannot trust, say) closes it; a body too long to drop forces a
// close that is said even to HTTP/1.0.
TEST(ResponseWriterTest, ClosesDecidedBeforeTheHead) {
  const std::string json = "Content-Type: application/json; charset=utf-8\r\nDate: D\r\n";
  struct Row {
    const char* name;
    void (ResponseWriter::*act)();
    const char* method;
    int minor;
    const char* asked;    // the request's Connection field, or null
    const char* handler;  // the handler's Connection field, or null
    int status;
    const char* body;  // written as JSON, or null for none
    std::string want;
  } rows[] = {
      {"stop, 1.1: the handler's keep-alive gives way to close", &ResponseWriter::DisableKeepAlive,
       "GET", 1, nullptr, "keep-alive", 200, "{}\n",
       "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 3\r\nConnection: close\r\n\r\n{}\n"},
      {"stop, 1.0 keep-alive: the line stays, the connection closes all the same",
       &ResponseWriter::DisableKeepAlive, "GET", 0, "keep-alive", nullptr, 200, "{}\n",
       "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n{}\n"},
      {"a rule closes, 1.0 keep-alive: no keep-alive line", &ResponseWriter::SetCloseAfterReply,
       "GET", 0, "keep-alive", nullptr, 200, "{}\n",
       "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 3\r\n\r\n{}\n"},
      {"a forced close, 1.0: said all the same", &ResponseWriter::ForceConnectionClose, "POST", 0,
       nullptr, nullptr, 405, nullptr,
       "HTTP/1.0 405 Method Not Allowed\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OnHead observer(row.act);
    Fixture f(row.method, row.minor);
    if (row.asked != nullptr) f.req.header.push_back({"Connection", row.asked});
    f.w.Reset(f.req, &f.out, &observer);
    if (row.handler != nullptr) f.w.header().Set("Connection", row.handler);
    if (row.body != nullptr) f.w.header().Set("Content-Type", kJsonType);
    f.w.WriteStatus(row.status);
    if (row.body != nullptr) f.w.Write(row.body);
    Reply r = f.finish();
    EXPECT_EQ(r.bytes, row.want);
    EXPECT_TRUE(r.close);
  }
}

}  // namespace
}  // namespace lib::http
