/*
 * Builds a request by hand, drives a ResponseWriter as a handler would, and compares the bytes and
 * flags that FrameReply yields, with no socket or clock involved. The table test sends its rows
 * through frame(), where the request, the handler's calls and the connection's facts are varied
 * one at a time; the other two tests set their fields directly, since Case has no place for a
 * declared length or a Date. The order is the same throughout: Reset, then the header fields, then
 * the status and body, then FrameReply. A field set after the status would miss the snapshot and
 * so the expected bytes.
 */
#include "lib/http/proto/reply_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

// A whole field line with its own line end, so it can be joined straight into an expected head. It
// must match the Content-Type that frame() sets.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// One reply through the framing: the request, what the handler did, and the connection's facts.
struct Case {
  // Rows name these members with designated initializers, which C++ accepts only in declaration
  // order, so moving a member breaks the rows that set it. The defaults describe a kept HTTP/1.1
  // GET, and a row states only what differs.
  const char* name;
  const char* method = "GET";
  int minor = 1;
  const char* asked = nullptr;  // the request's Connection field
  // The handler: its Connection and Transfer-Encoding fields, status and body (JSON when not
  // empty), and whether it returned.
  const char* connection = nullptr;
  const char* coding = nullptr;
  int status = 200;
  // Three bytes, which is where "Content-Length: 3" and the chunk size "3" in the expected replies
  // come from.
  std::string body = "{}\n";
  // When false, End is not called, so what is still in the reply buffer never becomes a piece and
  // no final chunk is expected.
  bool ended = true;
  // The connection's facts.
  bool requestCloses = false;
  bool stopping = false;
  BodyFate fate = BodyFate::kDone;
  // What comes out.
  std::string want;
  bool closeAfter = false;
  bool endsByClose = false;
};

struct Outcome {
  std::string bytes;
  Framing framing;
};

// Plays one handler and frames its reply. The request holds views of the row's literals and the
// writer is passed by reference, so both must live until FrameReply has returned.
Outcome frame(const Case& c) {
  Request req;
  req.method = c.method;
  req.target = "/";
  req.major = 1;
  req.minor = c.minor;
  // Null stands for an absent field; it must be tested first, because a string_view cannot be
  // built from a null pointer.
  if (c.asked != nullptr) req.header.push_back({"Connection", c.asked});
  ResponseWriter w;
  w.Reset(req);
  // These fields go in before WriteStatus, which copies the header map; later changes would not
  // reach the reply.
  if (c.connection != nullptr) w.header().Set("Connection", c.connection);
  if (c.coding != nullptr) w.header().Set("Transfer-Encoding", c.coding);
  if (!c.body.empty()) w.header().Set("Content-Type", "application/json");
  w.WriteStatus(c.status);
  // The result is ignored on purpose: in the 304 row the writer refuses these bytes, and the row
  // then expects a reply without body or length.
  w.Write(c.body);
  if (c.ended) w.End();
  RequestFacts facts = FactsOf(req);
  // Replaces whatever FactsOf worked out, so a row can force the request's own close without
  // building a request that causes it.
  facts.closes = c.requestCloses;
  Outcome o;
  o.framing = FrameReply(
      {.request = facts, .reply = w, .stopping = c.stopping, .body = c.fate, .date = "D"}, o.bytes);
  return o;
}

// The expected order is the handler's fields first, sorted by name, then what the framing adds:
// Date, then the length or coding, then Connection. The last line end closes the head, so callers
// append the body after it.
std::string ok11(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\n" + std::string(kJson) + "Date: D\r\n" + std::string(fields) + "\r\n";
}
std::string ok10(std::string_view fields) {
  return "HTTP/1.0 200 OK\r\n" + std::string(kJson) + "Date: D\r\n" + std::string(fields) + "\r\n";
}

// The keep-alive rules and the framing, rule by rule, as the connection meets them.
TEST(ReplyFramingTest, Rules) {
  // One byte over the buffer, written in one call, goes on as a single piece. That is 2049 bytes,
  // or 801 in hexadecimal, hence one chunk headed "801". End finds nothing left to pass on, so
  // only the closing zero chunk follows.
  const std::string big(kReplyBufferBytes + 1, 'x');
  // Several rows combine two rules to pin which one wins. An unsettled body beside "Connection:
  // close", for example, must give a complete reply at once, because the body rule counts only
  // when nothing earlier closes.
  const Case cases[] = {
      // Versions and the request's Connection field.
      {.name = "1.1 is kept", .want = ok11("Content-Length: 3\r\n") + "{}\n"},
      {.name = "1.1 asks to close",
       .asked = "close",
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "1.1, close in a list, in capitals",
       .asked = "foo, Close",
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "1.0 without keep-alive closes, saying nothing",
       .minor = 0,
       .want = ok10("Content-Length: 3\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "1.0 keep-alive is offered",
       .minor = 0,
       .asked = "keep-alive",
       .want = ok10("Content-Length: 3\r\nConnection: keep-alive\r\n") + "{}\n"},
      {.name = "1.0 lists keep-alive and close: close wins, no line",
       .minor = 0,
       .asked = "keep-alive, close",
       .want = ok10("Content-Length: 3\r\n") + "{}\n",
       .closeAfter = true},
      // The handler's own Connection field.
      {.name = "the handler's close stays where it sorts",
       .connection = "close",
       .want = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + std::string(kJson) +
               "Date: D\r\nContent-Length: 3\r\n\r\n{}\n",
       .closeAfter = true},
      // The stop.
      {.name = "stop, 1.1: the handler's keep-alive gives way to close",
       .connection = "keep-alive",
       .stopping = true,
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "stop, 1.0 keep-alive: the line stays, the connection closes all the same",
       .minor = 0,
       .asked = "keep-alive",
       .stopping = true,
       .want = ok10("Content-Length: 3\r\nConnection: keep-alive\r\n") + "{}\n",
       .closeAfter = true},
      // The request's own reasons (an unanswered 100-continue, framing it cannot trust).
      {.name = "the request closes, 1.1",
       .requestCloses = true,
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "the request closes, 1.0 keep-alive: the offer is withdrawn",
       .minor = 0,
       .asked = "keep-alive",
       .requestCloses = true,
       .want = ok10("Content-Length: 3\r\n") + "{}\n",
       .closeAfter = true},
      // HEAD and statuses without a body.
      {.name = "HEAD keeps the length of the body it would have had",
       .method = "HEAD",
       .want = ok11("Content-Length: 3\r\n")},
      {.name = "HEAD with nothing written: no length",
       .method = "HEAD",
       .body = "",
       .want = "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {.name = "HEAD over the buffer: no length, no coding",
       .method = "HEAD",
       .body = big,
       .want = ok11("")},
      {.name = "nothing written: length 0",
       .body = "",
       .want = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "204 has neither length nor body",
       .status = 204,
       .body = "",
       .want = "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {.name = "304 drops the content type",
       .status = 304,
       .want = "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      // The body's framing.
      {.name = "1.1 over the reply buffer is chunked",
       .body = big,
       .want = ok11("Transfer-Encoding: chunked\r\n") + "801\r\n" + big + "\r\n0\r\n\r\n"},
      {.name = "1.0 over the reply buffer ends by the close",
       .minor = 0,
       .asked = "keep-alive",
       .body = big,
       .want = ok10("") + big,
       .closeAfter = true,
       .endsByClose = true},
      {.name = "the handler's chunked coding: ours, one chunk",
       .coding = "chunked",
       .want = ok11("Transfer-Encoding: chunked\r\n") + "3\r\n{}\n\r\n0\r\n\r\n"},
      {.name = "the handler's identity coding on 1.1 ends by the close",
       .coding = "identity",
       .want = ok11("Connection: close\r\n") + "{}\n",
       .closeAfter = true,
       .endsByClose = true},
      // The unread body, when nothing else closes.
      {.name = "an unsettled body is settled before anything is written",
       .fate = BodyFate::kUnsettled,
       .want = ""},
      {.name = "an unsettled body does not matter when the connection closes",
       .asked = "close",
       .fate = BodyFate::kUnsettled,
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "a body too long closes, said even to 1.0",
       .minor = 0,
       .asked = "keep-alive",
       .fate = BodyFate::kTooLong,
       .want = ok10("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "a body cut short closes, 1.0 keep-alive withdrawn",
       .minor = 0,
       .asked = "keep-alive",
       .fate = BodyFate::kBroken,
       .want = ok10("Content-Length: 3\r\n") + "{}\n",
       .closeAfter = true},
      {.name = "a body still coming behind a head that could not wait closes",
       .fate = BodyFate::kMore,
       .want = ok11("Content-Length: 3\r\nConnection: close\r\n") + "{}\n",
       .closeAfter = true},
      // A handler that failed after its head was due: what had gone on, and no end.
      {.name = "a failed handler's reply stops where it stopped",
       .body = big,
       .ended = false,
       .want = ok11("Transfer-Encoding: chunked\r\n") + "801\r\n" + big + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = frame(c);
    EXPECT_EQ(o.bytes, c.want);
    // Both unsettled rows share the same fate value, so the empty expected text tells them apart:
    // only the one whose connection would otherwise be kept asks for settling.
    EXPECT_EQ(o.framing.settleBody, c.fate == BodyFate::kUnsettled && c.want.empty());
    // A request to settle is not a final answer: the caller has to frame again, so the closing
    // flags carry nothing to compare yet.
    if (o.framing.settleBody) continue;
    EXPECT_EQ(o.framing.closeAfter, c.closeAfter);
    EXPECT_EQ(o.framing.endsByClose, c.endsByClose);
  }
}

// The server's own reply to "OPTIONS *": a zero length; a body too long to drop closes with
// the server's own field, in its sorted place.
TEST(ReplyFramingTest, ServerOptions) {
  for (const bool tooLong : {false, true}) {
    SCOPED_TRACE(tooLong ? "body too long" : "body dropped");
    Request req;
    req.method = "OPTIONS";
    req.target = "*";
    req.major = 1;
    req.minor = 1;
    ResponseWriter w;
    w.Reset(req);
    // Declared by the caller rather than computed, so it sorts among the reply's own fields and
    // comes before the added Date, unlike the computed length in the table test.
    w.header().Set("Content-Length", "0");
    // This field already closes the connection, so the too-long body adds no second Connection
    // line. It must be set before End, which takes the snapshot here.
    if (tooLong) w.header().Set("Connection", "close");
    // No status or body was written, so End records status 200 and leaves one empty piece.
    w.End();
    std::string out;
    const Framing f = FrameReply({.request = FactsOf(req),
                                  .reply = w,
                                  .body = tooLong ? BodyFate::kTooLong : BodyFate::kDone,
                                  .date = "D"},
                                 out);
    EXPECT_EQ(out,
              tooLong
                  ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
                  : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
    EXPECT_EQ(f.closeAfter, tooLong);
  }
}

TEST(ReplyFramingTest, FieldsAreSortedSanitisedAndADeclaredLengthIsChecked) {
  Request req;
  req.method = "GET";
  req.major = 1;
  req.minor = 1;
  ResponseWriter w;
  w.Reset(req);
  // The outer spaces are trimmed, and CR and LF each become a space: with the space already before
  // them, three spaces separate the two words. A line break left in the value would start a new
  // field.
  w.header().Set("X-B", " two \r\nlines ");
  // Set after X-B but expected before it, which shows the sorting by name; the two values of X-A
  // keep the order in which they were added.
  w.header().Add("X-A", "first");
  w.header().Add("X-A", "second");
  // A space is not allowed in a field name, so the whole field is left out instead of being
  // repaired.
  w.header().Set("Bad Name", "dropped");
  // A Date of the handler's own replaces the "D" given in the facts, so just one Date line
  // appears.
  w.header().Set("Date", "mine");
  w.header().Set("Content-Length", "5");
  w.Write("abc");
  w.End();
  std::string out;
  const Framing f = FrameReply({.request = FactsOf(req), .reply = w, .date = "D"}, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: mine\r\nX-A: first\r\nX-A: second\r\n"
            "X-B: two   lines\r\n\r\nabc");
  EXPECT_TRUE(f.closeAfter);  // 3 bytes of a declared 5: the connection cannot go on
}

}  // namespace
}  // namespace lib::http
