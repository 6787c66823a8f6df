/*
 * Runs ReadHead over a shared table of request heads with their expected outcomes, then over a few
 * cases that do not fit the table. Each row joins input bytes and connection flags to a Want. One
 * test reads every row in a single call and checks the resulting request; another feeds the same
 * rows as growing prefixes and compares calls that carry a HeadScan with calls that do not. The
 * remaining tests cover a large head in small reads, a scan that does not fit its buffer, and
 * reuse of the field list. Because ReadHead may rewrite its bytes, the tests pass copies wherever
 * the original text is still needed.
 */
#include "lib/http/proto/head_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

// Readable failure messages for the outcome types.
void PrintTo(HeadStatus s, std::ostream* os) {
  // Indexed by the enumerator's value, so the names must stand in the order in which HeadStatus
  // declares them.
  constexpr const char* kNames[] = {"kComplete", "kNeedMore", "kError"};
  *os << kNames[static_cast<int>(s)];
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in lib::http
// with the enums. In the unnamed namespace below they would not be found, and failures would not
// show these names.
void PrintTo(HeadError e, std::ostream* os) {
  // A new HeadError needs its name at the same position here; otherwise the lookup below prints
  // the wrong name or reads past the end of the array.
  constexpr const char* kNames[] = {"kNone",
                                    "kNoRequest",
                                    "kMalformed",
                                    "kTooLarge",
                                    "kUnsupportedTransferEncoding",
                                    "kUnsupportedVersion",
                                    "kMissingHost",
                                    "kMalformedHost"};
  *os << kNames[static_cast<int>(e)];
}

namespace {

// Reads a head afresh, without a resume hint, as the first call for a head does.
HeadResult readFresh(std::span<char> buf, const HeadInput& in, Request& req) {
  // A zeroed scan on every call makes ReadHead start at the front of buf, which gives the
  // reference result that resumed calls are compared with.
  HeadScan scan;
  return ReadHead(buf, in, req, scan);
}

using namespace std::string_literals;

// Row flags: what the connection knows besides the bytes.
constexpr int kPost = 1;        // the previous request was a POST
// The flags are bits, so a row can combine them: kPost | kEof is 3.
constexpr int kEof = 2;         // the peer closed
// Holds the kEof bit as well, because HeadInput says a spent budget implies eof. The value is 6,
// from which inputFor sets both eof and budgetSpent.
constexpr int kBudget = 2 | 4;  // the byte budget is spent (no more bytes come either)

// No real length is negative, so one field of Want can express both kinds of framing. With this
// value Table expects chunked to be true and contentLength to be 0.
constexpr std::int64_t kChunked = -1;  // Want::length: chunked framing

// The defaults describe a complete HTTP/1.1 request that uses up the whole input, so a row states
// only what differs or what it wants checked. Rows use designated initializers, which C++ requires
// in declaration order; moving a member here breaks rows that name it. For an outcome other than
// kComplete, the members after error are not looked at.
struct Want {
  HeadStatus status = HeadStatus::kComplete;
  HeadError error = HeadError::kNone;
  std::string_view method = {};
  std::string_view target = {};
  int version = 11;  // major * 10 + minor
  // One parsed field to look for (canonical name, value); no check when name is empty.
  std::string_view name = {};
  // Compared whenever name is set, even when empty: the row "empty value" expects X-E to be
  // present with the value "".
  std::string_view value = {};
  int fields = -1;  // number of fields left in req.header; -1: not checked
  // Optional because an empty host is a real expectation: "HTTP/1.0 without Host" asks for "",
  // while an unset host skips the check.
  std::optional<std::string_view> host = {};  // req.host; not checked when unset
  // Unlike the members above that can be left unchecked, length and untrusted are compared for
  // every complete row, so the defaults claim a request with no body and plain framing.
  std::int64_t length = 0;                    // contentLength, or kChunked
  bool untrusted = false;                     // untrustedFraming
  std::size_t used = 0;                       // 0: the whole input
};

// Leaves used at 0, which here does not mean the whole input: for errors Table checks against a
// literal 0 and does not read this member.
Want fails(HeadError e) {
  return {.status = HeadStatus::kError, .error = e};
}
const Want kNeedMore{.status = HeadStatus::kNeedMore};

// The name labels failures through SCOPED_TRACE. The input is a std::string rather than a C string
// so that it can hold NUL bytes, as "NUL in folded line" does with an s literal.
struct Row {
  const char* name;
  int flags;
  std::string input;
  Want want;
};

// Tests the budget bit by itself, since masking with kBudget would also match a plain kEof: 2 & 6
// is not zero, but 2 & 4 is.
HeadInput inputFor(int flags) {
  return {.eof = (flags & kEof) != 0,
          .budgetSpent = (flags & 4) != 0,
          .afterPost = (flags & kPost) != 0};
}

// A head with n header fields: Host first, then X-F1 ... X-F<n-1>; the second one folded.
std::string headWithFields(std::size_t n) {
  // Host is written in any case, so n should be at least 1; an n of 0 also gives one field.
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (std::size_t i = 1; i < n; ++i) {
    s += "X-F" + std::to_string(i) + ": v\r\n";
    // The continuation line adds a line but no field. headWithFields(500) thus has 501 header
    // lines and must still be accepted, with X-F2 read as "v folded".
    if (i == 2) s += " folded\r\n";
  }
  return s + "\r\n";
}

// The explicit length is needed because the bytes include NULs; built from the bare literal, the
// string would stop after four bytes. None of the 12 bytes is a line feed, so the rows can show
// that ReadHead waits for a line end before it judges them.
const std::string kTls = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8a", 12);

// Outcomes that are errors, by the reply they get.
const Want kNoRequest = fails(HeadError::kNoRequest);
const Want k400 = fails(HeadError::kMalformed);
// Also the expected outcome for heads that would give k400 or k501 when the budget is spent. k505
// and kNoHost stay as they are, which the rows with "despite budget spent" pin down.
const Want k431 = fails(HeadError::kTooLarge);
const Want k501 = fails(HeadError::kUnsupportedTransferEncoding);
const Want k505 = fails(HeadError::kUnsupportedVersion);
const Want kNoHost = fails(HeadError::kMissingHost);
const Want kBadHost = fails(HeadError::kMalformedHost);

// Built on the first call and shared by both tests that walk it, so callers must copy an input
// before reading it. Several rows carry two faults to fix which one is reported: "gzip outranks
// version" has an HTTP/3.0 request line and a gzip coding and expects k501. When adding a row,
// note that a hex escape swallows every hex digit after it, so the byte that follows must not be
// one, or the literal must be split.
const std::vector<Row>& rows() {
  // clang-format off
  static const std::vector<Row> kRows = {
    // Served heads and what they carry.
    {"origin form", 0, "GET /a?b=c HTTP/1.1\r\nHost: example.com\r\n\r\n", {.method = "GET", .target = "/a?b=c", .fields = 0, .host = "example.com"}},
    {"bare LF line ends", 0, "GET / HTTP/1.1\nHost: a\nAccept: */*\n\n", {.target = "/", .name = "Accept", .value = "*/*", .host = "a"}},
    {"HTTP/1.0 without Host", 0, "GET / HTTP/1.0\r\n\r\n", {.version = 10, .fields = 0, .host = ""}},
    {"HTTP/1.2 served like 1.1", 0, "GET / HTTP/1.2\r\nHost: a\r\n\r\n", {.version = 12, .host = "a"}},
    {"lower-case method kept", 0, "get / HTTP/1.1\r\nHost: a\r\n\r\n", {.method = "get"}},
    {"PRI preface", 0, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {.method = "PRI", .target = "*", .version = 20, .fields = 0, .used = 18}},
    {"pipelined request", 0, "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\n", {.target = "/1", .used = 28}},
    {"after POST CR LF dropped", kPost, "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", {.method = "GET", .host = "a"}},
    {"after POST four LFs dropped", kPost, "\n\n\n\nGET / HTTP/1.0\r\n\r\n", {.version = 10}},
    {"complete head at eof", kEof, "GET / HTTP/1.0\r\n\r\n", {.version = 10}},
    {"complete head, budget spent", kBudget, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {.host = "a"}},
    {"names canonical", 0, "GET / HTTP/1.1\r\nhost: a\r\nx-my-NAME: v\r\n\r\n", {.name = "X-My-Name", .value = "v", .fields = 1, .host = "a"}},
    {"value blanks trimmed", 0, "GET / HTTP/1.1\r\nHost: a\r\nAccept: \t text/html \t\r\n\r\n", {.name = "Accept", .value = "text/html"}},
    {"tab and obs-text kept", 0, "GET / HTTP/1.1\r\nHost: a\r\nX-V: a\tcaf\xc3\xa9\r\n\r\n", {.name = "X-V", .value = "a\tcaf\xc3\xa9"}},
    {"empty value", 0, "GET / HTTP/1.1\r\nHost: a\r\nX-E:\r\n\r\n", {.name = "X-E", .value = "", .fields = 1}},
    {"folded lines joined", 0, "GET / HTTP/1.1\r\nX-L: one  \r\n \t two\r\n\tthree\r\nHost: a\r\n\r\n", {.name = "X-L", .value = "one two three", .fields = 1, .host = "a"}},
    {"fold onto empty value", 0, "GET / HTTP/1.1\r\nHost: a\r\nX-L:\r\n  b \r\n \r\n\r\n", {.name = "X-L", .value = "b"}},
    {"500 fields served", 0, headWithFields(500), {.name = "X-F2", .value = "v folded", .fields = 499, .host = "a"}},
    {"absolute URL names the host", 0, "GET http://u@example.org:8080/p?q HTTP/1.1\r\nHost: other\r\n\r\n", {.target = "http://u@example.org:8080/p?q", .fields = 0, .host = "example.org:8080"}},
    {"absolute URL without authority", 0, "GET urn:x HTTP/1.1\r\nHost: h\r\n\r\n", {.target = "urn:x", .host = "h"}},
    {"OPTIONS asterisk", 0, "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", {.method = "OPTIONS", .target = "*"}},
    {"CONNECT needs no Host", 0, "CONNECT example.org:443 HTTP/1.1\r\n\r\n", {.method = "CONNECT", .target = "example.org:443", .host = "example.org:443"}},
    {"empty Host value", 0, "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.fields = 0, .host = ""}},
    {"IP literal Host", 0, "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {.host = "[::1]:80"}},
    {"Content-Length", 0, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", {.method = "POST", .length = 5, .used = 47}},
    {"equal Content-Lengths", 0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\n", {.length = 3}},
    {"largest Content-Length", 0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", {.length = INT64_MAX}},
    {"chunked", 0, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", {.length = kChunked}},
    {"chunked in any case", 0, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChunKed\r\n\r\n", {.length = kChunked}},
    {"Content-Length beside chunked", 0, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", {.length = kChunked, .untrusted = true}},
    {"Transfer-Encoding on 1.0 ignored", 0, "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", {.version = 10, .name = "Content-Length", .value = "3", .fields = 1, .length = 3, .untrusted = true, .used = 63}},

    // Still arriving.
    {"nothing yet",                   0,     "",                                     kNeedMore},
    {"after POST, under four bytes",  kPost, "\r\n",                                 kNeedMore},
    {"request line only",             0,     "GET / HTTP/1.1\r\n",                   kNeedMore},
    {"CR of the last line end",       0,     "GET / HTTP/1.1\r\nHost: a\r\n\r",      kNeedMore},
    {"TLS bytes without a line end",  0,     kTls,                                   kNeedMore},
    {"HTTP/2.0 before the head ends", 0,     "GET / HTTP/2.0\r\n",                   kNeedMore},

    // The peer closed, or the budget ran out.
    {"eof before any byte",           kEof,         "",                                       kNoRequest},
    {"eof after POST CR LF",          kPost | kEof, "\r\n",                                   kNoRequest},
    {"eof in the request line",       kEof,         "GET / HT",                               k400},
    {"eof in the header lines",       kEof,         "GET / HTTP/1.1\r\nHost: a\r\n",          k400},
    {"TLS bytes then eof",            kEof,         kTls,                                     k400},
    {"incomplete, budget spent",      kBudget,      "GET / HTTP/1.1\r\nX: aaa",               k431},
    {"malformed, budget spent",       kBudget,      "GET / HTTP/1.1\r\nbad\r\n",              k431},
    {"gzip, budget spent",            kBudget,      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k431},
    {"two Hosts, budget spent",       kBudget,      "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", k431},
    {"505 despite budget spent",      kBudget,      "GET / HTTP/2.0\r\n\r\n",                 k505},
    {"no Host despite budget spent",  kBudget,      "GET / HTTP/1.1\r\n\r\n",                 kNoHost},

    // Request line, judged as soon as its line end arrives.
    {"empty request line",            0,     "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", k400},
    {"after POST only 4 bytes looked at", kPost, "\r\n\r\n\r\nGET / HTTP/1.0\r\n\r\n", k400},
    {"line end among TLS bytes",      0,     kTls + "\n",                  k400},
    {"one space",                     0,     "GET /\r\n\r\n",              k400},
    {"reported before the head ends", 0,     "GARBAGE\r\n",                k400},
    {"two spaces between parts",      0,     "GET  / HTTP/1.1\r\n",        k400},
    {"space after version",           0,     "GET / HTTP/1.1 \r\n",        k400},
    {"empty method",                  0,     " / HTTP/1.1\r\n",            k400},
    {"method not a token",            0,     "GE(T / HTTP/1.1\r\n",        k400},
    {"version lower case",            0,     "GET / http/1.1\r\n",         k400},
    {"version two-digit minor",       0,     "GET / HTTP/1.10\r\n",        k400},
    {"version without minor",         0,     "GET / HTTP/1\r\n",           k400},
    {"version letter",                0,     "GET / HTTP/1.x\r\n",         k400},
    {"empty target",                  0,     "GET  HTTP/1.1\r\n",          k400},
    {"relative target",               0,     "GET a/b HTTP/1.1\r\n",       k400},
    {"scheme starts with a digit",    0,     "GET 1a://x HTTP/1.1\r\n",    k400},
    {"asterisk and more",             0,     "OPTIONS *x HTTP/1.1\r\n",    k400},
    {"control byte in target",        0,     "GET /a\x01 HTTP/1.1\r\n",    k400},
    {"DEL in target",                 0,     "GET /\x7f HTTP/1.1\r\n",     k400},
    {"CR in target",                  0,     "GET /\r HTTP/1.1\r\n",       k400},
    {"control byte, CONNECT target",  0,     "CONNECT a\x02:1 HTTP/1.1\r\n", k400},

    // Header lines, judged line by line.
    {"first line folded",             0,     "GET / HTTP/1.1\r\n Host: a\r\n\r\n",     k400},
    {"no colon",                      0,     "GET / HTTP/1.1\r\nHost a\r\n",           k400},
    {"space before colon",            0,     "GET / HTTP/1.1\r\nHost : a\r\n",         k400},
    {"empty name",                    0,     "GET / HTTP/1.1\r\n: a\r\n",              k400},
    {"control byte in value",         0,     "GET / HTTP/1.1\r\nX: a\x01\r\n",         k400},
    {"DEL in value",                  0,     "GET / HTTP/1.1\r\nX: a\x7f\r\n",         k400},
    {"lone CR in value",              0,     "GET / HTTP/1.1\r\nX: a\rb\r\n",          k400},
    {"NUL in folded line",            0,     "GET / HTTP/1.1\r\nX: a\r\n b\0\r\n"s,    k400},
    {"CR CR LF",                      0,     "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n",    k400},
    {"501 fields",                    0,     headWithFields(501),                      k431},

    // Whole-head checks, in their order.
    {"two Host fields",               0, "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", k400},
    {"two Host fields on 1.0",        0, "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", k400},
    {"two Hosts before gzip",         0, "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k400},
    {"gzip",                          0, "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
    {"two Transfer-Encodings",        0, "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", k501},
    {"coding list",                   0, "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", k501},
    {"empty Transfer-Encoding",       0, "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", k501},
    {"gzip before differing lengths", 0, "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
    {"differing lengths",             0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", k400},
    {"lengths differ in text",        0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", k400},
    {"differing lengths, chunked",    0, "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", k400},
    {"length not a number",           0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", k400},
    {"length with sign",              0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", k400},
    {"length with inner space",       0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", k400},
    {"empty length",                  0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", k400},
    {"length overflows",              0, "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", k400},
    {"bad line outranks version",     0, "GET / HTTP/2.0\r\nbad\r\n\r\n",                           k400},
    {"gzip outranks version",         0, "GET / HTTP/3.0\r\nTransfer-Encoding: gzip\r\n\r\n",       k501},
    {"HTTP/2.0 GET",                  0, "GET / HTTP/2.0\r\nHost: a\r\n\r\n",                       k505},
    {"HTTP/0.9",                      0, "GET / HTTP/0.9\r\n\r\n",                                  k505},
    {"PRI with a path",               0, "PRI / HTTP/2.0\r\n\r\n",                                  k505},
    {"PRI with fields needs Host",    0, "PRI * HTTP/2.0\r\nX: y\r\n\r\n",                          kNoHost},
    {"PRI on 1.1 needs Host",         0, "PRI * HTTP/1.1\r\n\r\n",                                  kNoHost},
    {"HTTP/1.1 without Host",         0, "GET / HTTP/1.1\r\n\r\n",                                  kNoHost},
    {"HTTP/1.2 without Host",         0, "GET / HTTP/1.2\r\nAccept: */*\r\n\r\n",                   kNoHost},
    {"space in Host",                 0, "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",                     kBadHost},
    {"slash in Host",                 0, "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",                     kBadHost},
    {"at sign in Host",               0, "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n",                     kBadHost},
    {"non-ASCII Host",                0, "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n",             kBadHost},
    {"bad Host on 1.0",               0, "GET / HTTP/1.0\r\nHost: a\tb\r\n\r\n",                    kBadHost},
    {"folded Host",                   0, "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",                 kBadHost},
  };
  // clang-format on
  return kRows;
}

// An empty view passes wherever it points, since a part that the request lacks need not point into
// the buffer. The end of a view may equal the end of buf, as it is one past the last byte.
bool inside(std::string_view view, const std::string& buf) {
  return view.empty() ||
         (view.data() >= buf.data() && view.data() + view.size() <= buf.data() + buf.size());
}

// Compares the outcome only, not the Request. EXPECT rather than ASSERT lets one failure show all
// the members that differ.
void expectSame(const HeadResult& got, const HeadResult& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.used, want.used);
}

// Reads each row in one call without a resume hint and compares the outcome and, for complete
// heads, the parsed request with the row's Want.
TEST(ReadHead, Table) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Want& w = row.want;
    // A copy, because a complete head may be rewritten in place, while the row is needed unchanged
    // below and by the next test.
    std::string buf = row.input;
    Request req;
    HeadResult r = readFresh(buf, inputFor(row.flags), req);
    // ASSERT ends the whole test at the first row with a wrong status, so later rows are not run.
    // The checks below depend on the status and would only add noise.
    ASSERT_EQ(r.status, w.status);
    EXPECT_EQ(r.error, w.error);
    if (r.status != HeadStatus::kComplete) {
      EXPECT_EQ(r.used, 0u);
      if (r.status == HeadStatus::kNeedMore) {
        // The next call gets these bytes again, so a half-done rewrite would change what it reads.
        // Errors are left out, since no such promise is made for them.
        EXPECT_EQ(buf, row.input);
      }
      continue;
    }
    const std::size_t used = w.used != 0 ? w.used : row.input.size();
    EXPECT_EQ(r.used, used);
    // Bytes behind the head belong to the body or the next request and stay as they came.
    EXPECT_EQ(buf.substr(used), row.input.substr(used));
    // An empty expectation means the row does not care, so a row cannot ask for an empty method or
    // target.
    if (!w.method.empty()) {
      EXPECT_EQ(req.method, w.method);
    }
    if (!w.target.empty()) {
      EXPECT_EQ(req.target, w.target);
    }
    // For example, major 1 and minor 0 give 10, and the PRI row's HTTP/2.0 gives 20.
    EXPECT_EQ(req.major * 10 + req.minor, w.version);
    EXPECT_EQ(req.version.size(), 8u);
    if (!w.name.empty()) {
      // Asked separately so that a field with an empty value is told apart from one that is
      // absent.
      EXPECT_TRUE(req.Has(w.name)) << w.name;
      EXPECT_EQ(req.Get(w.name), w.value);
    }
    // The test for -1 must come before the cast, which would turn it into a huge unsigned number.
    if (w.fields >= 0) {
      EXPECT_EQ(req.header.size(), static_cast<std::size_t>(w.fields));
    }
    // The Host field moves out of the list into req.host, so field counts in the rows leave it
    // out: 500 fields sent means 499 expected.
    EXPECT_FALSE(req.Has("Host"));
    if (w.host) {
      EXPECT_EQ(req.host, *w.host);
    }
    EXPECT_EQ(req.chunked, w.length == kChunked);
    EXPECT_EQ(req.contentLength, w.length == kChunked ? 0 : w.length);
    EXPECT_EQ(req.untrustedFraming, w.untrusted);
    // Checked after parsing, when names and folded lines may have been rewritten: the views must
    // still refer to buf and not to some temporary storage.
    for (std::string_view v : {req.method, req.target, req.version, req.host}) {
      EXPECT_TRUE(inside(v, buf)) << v;
    }
    for (const HeaderField& f : req.header) {
      EXPECT_TRUE(inside(f.name, buf) && inside(f.value, buf)) << f.name;
      // Stricter than inside, which allows the whole buffer: a value must end within the head and
      // not reach into a body or a pipelined request.
      EXPECT_LE(f.value.data() + f.value.size(), buf.data() + used) << f.name;
    }
  }
}

// Every row fed as a prefix of each length, as reads would deliver it: each prefix must need
// more bytes or already give the final outcome, leave the bytes alone while it needs more, and
// give the same outcome whether or not the calls carry a HeadScan from the ones before.
TEST(ReadHead, EverySplitGivesTheSameResult) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Drops the eof and budget bits but keeps kPost, which has to be the same on every call for
    // one head.
    const int more = row.flags & kPost;  // prefixes: the peer has not closed
    std::string whole = row.input;
    Request req;
    // The reference for the prefixes. It can differ from row.want: "eof in the request line" needs
    // more here, and becomes an error only with the row's own flags.
    const HeadResult open = readFresh(whole, inputFor(more), req);

    // One scan per row, carried through all its prefixes; declaring it inside the inner loop would
    // leave nothing to resume from.
    HeadScan scan;
    bool settled = false;
    // Stops one byte short of the full input, which is read after the loop with the row's flags.
    // It also stops once the outcome is final: "one space" settles at prefix 7, when the line end
    // after "GET /" is in.
    for (std::size_t k = 0; k < row.input.size() && !settled; ++k) {
      SCOPED_TRACE("prefix " + std::to_string(k));
      std::string prefix = row.input.substr(0, k);
      HeadResult fresh = readFresh(prefix, inputFor(more), req);
      if (fresh.status == HeadStatus::kNeedMore) {
        EXPECT_EQ(prefix, row.input.substr(0, k));
      } else {
        // An early answer must already be the one for the whole input, including used, so bytes
        // that arrive later cannot change it.
        expectSame(fresh, open);
        settled = true;
      }
      // A second copy, since the fresh call may have rewritten the first. Each prefix lies in a
      // new string, which is allowed because HeadScan holds offsets and counts, not pointers.
      std::string again = row.input.substr(0, k);
      expectSame(ReadHead(again, inputFor(more), req, scan), fresh);
    }
    std::string last = row.input;
    // Brings in eof or a spent budget on top of the scan left by the prefixes. In "eof in the
    // header lines" every prefix needs more, and this call must give kMalformed.
    HeadResult r = ReadHead(last, inputFor(row.flags), req, scan);
    EXPECT_EQ(r.status, row.want.status);
    EXPECT_EQ(r.error, row.want.error);
  }
}

// A head of about 1 MiB arriving 4 KiB at a time into one buffer, read with a HeadScan as the
// connection reads it.
TEST(ReadHead, LargeHeadInSmallReads) {
  // The head below has 1,033,527 bytes and so takes 253 reads. Starting from the front each time
  // would go over some 130 million bytes in total; the test checks results, not time.
  constexpr std::size_t kReadBytes = 4096;
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 400; ++i) {
    head += "X-" + std::to_string(i) + ": " + std::string(2500, 'v') + "\r\n";
  }
  // Longer than seven reads, so several calls in a row find no new line end, the case for which
  // HeadScan keeps searched.
  head += "X-Long: " + std::string(30000, 'w') + "\r\n\r\n";
  // ReadHead works on this copy, which keeps head intact for the fresh reading at the end.
  std::string buf = head;
  Request req;
  HeadScan scan;
  // Starts as kNeedMore so that the loop makes its first call.
  HeadResult r{HeadStatus::kNeedMore, HeadError::kNone, 0};
  // The loop body advances k, and the size test ends the loop even if the head is never found
  // complete; the ASSERT after it then reports that.
  for (std::size_t k = 0; r.status == HeadStatus::kNeedMore && k < buf.size();) {
    k = std::min(k + kReadBytes, buf.size());
    r = ReadHead(std::span<char>(buf.data(), k), {}, req, scan);
  }
  ASSERT_EQ(r.status, HeadStatus::kComplete);
  EXPECT_EQ(r.used, head.size());
  // The 400 numbered fields and X-Long, without Host.
  EXPECT_EQ(req.header.size(), 401u);
  EXPECT_EQ(req.Get("X-399"), std::string(2500, 'v'));
  EXPECT_EQ(req.Get("X-Long").size(), 30000u);

  Request fresh;
  // Reading the same head in one call must give the same outcome as the 253 resumed calls.
  expectSame(readFresh(head, {}, fresh), r);
}

// The buffer has 27 bytes. The first scan points past it with both checked and searched, the
// second with searched alone; trusting either would make the search for a line end begin outside
// the buffer.
TEST(ReadHead, ScanFromAnotherBufferIsIgnored) {
  std::string buf = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  Request req;
  // Taken by value, since ReadHead needs a scan it can modify.
  for (HeadScan scan : {HeadScan{500, 3, 600}, HeadScan{0, 0, 900}}) {
    HeadResult r = ReadHead(buf, {}, req, scan);
    EXPECT_EQ(r.status, HeadStatus::kComplete);
    EXPECT_EQ(req.host, "a");
  }
}

// A kept-alive connection reads head after head into one Request: the field list keeps its
// storage instead of growing anew each time.
TEST(ReadHead, ReusesFieldStorage) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  Request req;
  std::string buf = head;
  ASSERT_EQ(readFresh(buf, {}, req).status, HeadStatus::kComplete);
  // Noted after the first read has filled the list with A, B and C, so the second read needs no
  // more room than is already there.
  const HeaderField* storage = req.header.data();
  // Restores the original text, as the first read may have rewritten it. The views in req from
  // that read are not used after this point.
  buf = head;
  ASSERT_EQ(readFresh(buf, {}, req).status, HeadStatus::kComplete);
  // An equal address shows that resetting req kept the list's storage; the check on C then shows
  // that the list was filled again.
  EXPECT_EQ(req.header.data(), storage);
  EXPECT_EQ(req.Get("C"), "3");
}

}  // namespace
}  // namespace lib::http
