/*
 * Table-driven checks of the rules that settle how a request is answered and how its connection
 * ends, run without any connection. The tests of single rules build their requests by hand and set
 * only what the rule reads. The test of FactsOf instead sends head text through ReadHead, so its
 * field names and framing come from the real reader. SCOPED_TRACE marks the row in a failure's
 * output, and the EXPECT checks let the rows after it run.
 */
#include "lib/http/proto/conn_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/http/proto/limits.h"

namespace lib::http {
namespace {

// Method and target are kept as views, so callers pass string literals; a temporary string would
// leave them dangling. The request has no fields and no version text, unlike one that ReadHead
// filled.
Request request(std::string_view method, std::string_view target, int major, int minor) {
  Request req;
  req.method = method;
  req.target = target;
  req.major = major;
  req.minor = minor;
  return req;
}

// The value is judged before the version and the body: "foo" is refused even on HTTP/1.0 with no
// body, while 100-continue there has no effect. One 100-continue in a list is enough, in any case
// of letters, so "foo, 100-CONTINUE" is not refused.
TEST(ConnRulesTest, Expectation) {
  struct Row {
    const char* name;
    int minor;
    const char* expect;  // the field's value, or null
    std::int64_t length;
    bool chunked;
    Expectation want;
  } rows[] = {
      {"no field", 1, nullptr, 10, false, Expectation::kNone},
      {"100-continue with a body", 1, "100-continue", 10, false, Expectation::kContinueUnsent},
      {"100-continue with a chunked body", 1, "100-continue", 0, true,
       Expectation::kContinueUnsent},
      {"in capitals, in a list", 1, "foo, 100-CONTINUE", 10, false, Expectation::kContinueUnsent},
      {"100-continue without a body", 1, "100-continue", 0, false, Expectation::kNone},
      {"100-continue on HTTP/1.0", 0, "100-continue", 10, false, Expectation::kNone},
      {"anything else", 1, "foo", 0, false, Expectation::kRefused},
      {"anything else on HTTP/1.0", 0, "foo", 0, false, Expectation::kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = request("GET", "/", 1, row.minor);
    // Null adds no field at all. Nothing canonicalizes the name here as ReadHead would, so it is
    // spelled the way the rules look it up.
    if (row.expect != nullptr) req.header.push_back({"Expect", row.expect});
    req.contentLength = row.length;
    req.chunked = row.chunked;
    EXPECT_EQ(ExpectationOf(req), row.want);
  }
}

// Method and target must both match, and the method's case counts: "options" is another method and
// gets the ordinary body limit.
TEST(ConnRulesTest, ServerOptionsAndItsBodyLimit) {
  EXPECT_TRUE(IsServerOptions(request("OPTIONS", "*", 1, 1)));
  EXPECT_EQ(BodyDropLimit(request("OPTIONS", "*", 1, 1)), kMaxOptionsBodyBytes);
  for (const Request& req :
       {request("OPTIONS", "/", 1, 1), request("GET", "*", 1, 1), request("options", "*", 1, 1)}) {
    SCOPED_TRACE(std::string(req.method) + " " + std::string(req.target));
    EXPECT_FALSE(IsServerOptions(req));
    EXPECT_EQ(BodyDropLimit(req), kMaxDroppedBodyBytes);
  }
}

TEST(ConnRulesTest, RequestClosesConnection) {
  Request plain = request("GET", "/", 1, 1);
  Request preface = request("PRI", "*", 2, 0);
  // Copied before the field is added, so preface keeps the empty header that the rule requires.
  Request prefaceWithFields = preface;
  prefaceWithFields.header.push_back({"X", "1"});
  Request untrusted = request("POST", "/", 1, 0);
  untrusted.untrustedFraming = true;
  struct Row {
    const char* name;
    // A reference: the requests above must outlive the table.
    const Request& req;
    // Passed in, not derived from req: plain has no Expect field, yet kContinueUnsent alone closes
    // its connection.
    Expectation expectation;
    bool want;
  } rows[] = {
      {"a plain request", plain, Expectation::kNone, false},
      {"continue never sent", plain, Expectation::kContinueUnsent, true},
      {"the HTTP/2 preface", preface, Expectation::kNone, true},
      {"PRI with fields is not the preface", prefaceWithFields, Expectation::kNone, false},
      {"framing an intermediary may read otherwise", untrusted, Expectation::kNone, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RequestClosesConnection(row.req, row.expectation), row.want);
  }
}

// What the reply needs is read off the head once; a request's own views are not needed after.
TEST(ConnRulesTest, FactsOfARequest) {
  struct Row {
    const char* name;
    // Must be a whole head up to its empty line, or ReadHead asks for more. The HTTP/1.1 rows
    // carry Host because the reader rejects them without it; HTTP/1.0 and the bare preface are
    // exempt.
    std::string head;
    // Filled by position, so the order matters. Asking for close and for keep-alive do not exclude
    // each other: with "keep-alive" in the first Connection field and "a, close" in the second,
    // both are true. The last flag covers only RequestClosesConnection, so a refused expectation
    // leaves it false.
    bool head_, post, serverOptions, asksClose, asksKeepAlive, closes;
    Expectation expectation;
  } rows[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", false, false, false, false, false, false,
       Expectation::kNone},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true, false, false, false, false, false,
       Expectation::kNone},
      {"POST asking for keep-alive", "POST / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false,
       true, false, false, true, false, Expectation::kNone},
      {"only the first Connection field asks for keep-alive",
       "GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n", false, false, false,
       false, false, false, Expectation::kNone},
      {"close in any Connection field",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: a, close\r\n\r\n", false, false,
       false, true, true, false, Expectation::kNone},
      {"keep-alive asked for where it is the default",
       "GET / HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n", false, false, false, false,
       false, false, Expectation::kNone},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", false, false, true, false, false,
       false, Expectation::kNone},
      {"100-continue with a body",
       "PUT / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false,
       false, false, false, false, true, Expectation::kContinueUnsent},
      {"another expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: x\r\n\r\n", false, false, false,
       false, false, false, Expectation::kRefused},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", false, false, false, false, false, true,
       Expectation::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A writable copy, since ReadHead canonicalizes names in place. The views in req point into
    // it, so it has to live until FactsOf has run.
    std::string bytes = row.head;
    Request req;
    // Fresh for each row; progress carried over from another head would make ReadHead resume in
    // the middle of this one.
    HeadScan scan;
    // A head that fails to parse ends the whole test, because req would hold nothing worth
    // comparing.
    ASSERT_EQ(ReadHead(bytes, {}, req, scan).status, HeadStatus::kComplete);
    const RequestFacts f = FactsOf(req);
    EXPECT_EQ(f.major, req.major);
    EXPECT_EQ(f.minor, req.minor);
    EXPECT_EQ(f.head, row.head_);
    EXPECT_EQ(f.post, row.post);
    EXPECT_EQ(f.serverOptions, row.serverOptions);
    EXPECT_EQ(f.asksClose, row.asksClose);
    EXPECT_EQ(f.asksKeepAlive, row.asksKeepAlive);
    EXPECT_EQ(f.closes, row.closes);
    EXPECT_EQ(f.expectation, row.expectation);
  }
}

TEST(ConnRulesTest, EndingAfterReply) {
  struct Row {
    const char* name;
    // In the order closeAfterReply, bodyDone, peerEnded, unread. The last row shows the
    // precedence: with the body unfinished and 12 bytes unread it would linger, but peerEnded is
    // tested first and gives kClose.
    ReplyFacts facts;
    Ending want;
  } rows[] = {
      {"kept", {false, true, false, 0}, Ending::kKeep},
      {"closes with nothing left unread", {true, true, false, 0}, Ending::kClose},
      {"closes with a body still coming", {true, false, false, 0}, Ending::kLinger},
      {"closes with requests behind it", {true, true, false, 12}, Ending::kLinger},
      {"closes after the peer ended", {true, false, true, 12}, Ending::kClose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EndingAfterReply(row.facts), row.want);
  }
}

// kNoRequest closes at once because its direct reply is empty, so there is nothing a reset could
// destroy. The other errors have a reply and linger, unless the peer has ended.
TEST(ConnRulesTest, EndingAfterHeadError) {
  struct Row {
    HeadError error;
    bool peerEnded;
    Ending want;
  } rows[] = {
      {HeadError::kNoRequest, false, Ending::kClose},
      {HeadError::kMalformed, false, Ending::kLinger},
      {HeadError::kMalformed, true, Ending::kClose},
      {HeadError::kTooLarge, false, Ending::kLinger},
      {HeadError::kUnsupportedTransferEncoding, false, Ending::kLinger},
      {HeadError::kUnsupportedVersion, false, Ending::kLinger},
      {HeadError::kMissingHost, false, Ending::kLinger},
      {HeadError::kMalformedHost, false, Ending::kLinger},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.error));
    EXPECT_EQ(EndingAfterHeadError(row.error, row.peerEnded), row.want);
  }
}

}  // namespace
}  // namespace lib::http
