// Whole replies of the running service, byte for byte (Date values masked after a form check).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/shared_server.h"

namespace e2e {
namespace {

using RepliesTest = SharedServerTest;

const std::string kHtmlType = "Content-Type: text/html; charset=utf-8";

// The router's 307 to a GET: Location holds `location`, the body links to `href` (already
// HTML-escaped as the body must show it).
std::string redirectBody(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Temporary Redirect</a>.\n\n";
}

std::string redirectGet(std::string_view location, std::string_view href) {
  std::string body = redirectBody(href);
  return Reply("HTTP/1.1 307 Temporary Redirect",
               {kHtmlType, "Location: " + std::string(location), kDate,
                "Content-Length: " + std::to_string(body.size())},
               body);
}

TEST_F(RepliesTest, EndpointsAndFraming) {
  const std::string health10 =
      Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16"}, kHealthBody);
  const std::string health10KeepAlive =
      Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16", "Connection: keep-alive"},
            kHealthBody);
  const std::string headHealth = Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 16"});
  const std::string headHello = Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 20"});
  // The documented sizes, as a guard against slips in the expected replies.
  ASSERT_EQ(kHealth.size(), 139u);
  ASSERT_EQ(kHello.size(), 143u);
  ASSERT_EQ(kHealthClose.size(), 158u);
  ASSERT_EQ(health10KeepAlive.size(), 163u);
  ASSERT_EQ(headHealth.size(), 123u);

  const std::vector<Exchange> rows = {
      {"GET /health", GetRequest("/health"), kHealth, After::kStaysOpen},
      {"GET /", GetRequest("/"), kHello, After::kStaysOpen},
      {"HEAD /health", "HEAD /health HTTP/1.1\r\nHost: e2e\r\n\r\n", headHealth, After::kStaysOpen},
      {"HEAD /", "HEAD / HTTP/1.1\r\nHost: e2e\r\n\r\n", headHello, After::kStaysOpen},
      {"HTTP/1.0 without keep-alive closes", "GET /health HTTP/1.0\r\n\r\n", health10,
       After::kCloses},
      {"HTTP/1.0 with keep-alive stays open",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", health10KeepAlive,
       After::kStaysOpen},
      {"HEAD over HTTP/1.0 with keep-alive",
       "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Reply("HTTP/1.0 200 OK", {kJsonType, kDate, "Content-Length: 16", "Connection: keep-alive"}),
       After::kStaysOpen},
      {"Connection: close on HTTP/1.1", GetRequest("/health", "Connection: close\r\n"),
       kHealthClose, After::kCloses},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

// One row per kind of reply the router makes itself, on the wire; the router's tables have
// every path, method and target.
TEST_F(RepliesTest, RouterReplies) {
  ASSERT_EQ(redirectBody("/health").size(), 43u);
  const std::vector<Exchange> rows = {
      {"307 to a GET, & escaped in the link", GetRequest("/a/../health?x=1&y=2"),
       redirectGet("/health?x=1&y=2", "/health?x=1&amp;y=2"), After::kStaysOpen},
      {"307 to a HEAD: type and Location, no body", "HEAD //health HTTP/1.1\r\nHost: e2e\r\n\r\n",
       Reply("HTTP/1.1 307 Temporary Redirect", {kHtmlType, "Location: /health", kDate}),
       After::kStaysOpen},
      {"307 to a POST: no type, no body; its small body dropped",
       "POST //health HTTP/1.1\r\nHost: e2e\r\nContent-Length: 5\r\n\r\nhello",
       Reply("HTTP/1.1 307 Temporary Redirect", {"Location: /health", kDate, "Content-Length: 0"}),
       After::kStaysOpen},
      {"405", "POST /health HTTP/1.1\r\nHost: e2e\r\n\r\n", MethodNotAllowed(), After::kStaysOpen},
      {"400 for * over HTTP/1.1", "GET * HTTP/1.1\r\nHost: e2e\r\n\r\n",
       Reply("HTTP/1.1 400 Bad Request", {"Connection: close", kDate, "Content-Length: 0"}),
       After::kCloses},
      {"400 for * over HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
       Reply("HTTP/1.0 400 Bad Request", {kDate, "Content-Length: 0"}), After::kCloses},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: e2e\r\n\r\n",
       Reply("HTTP/1.1 200 OK", {"Content-Length: 0", kDate}), After::kStaysOpen},
      {"OPTIONS * with a small body, which is dropped",
       "OPTIONS * HTTP/1.1\r\nHost: e2e\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       Reply("HTTP/1.1 200 OK", {"Content-Length: 0", kDate}), After::kStaysOpen},
      // The client asked to be told before it sends its body and never was: what it sends
      // next may be that body, so the connection ends after the reply.
      {"OPTIONS * with Expect: 100-continue and its body",
       "OPTIONS * HTTP/1.1\r\nHost: e2e\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n" +
           std::string(10, 'b'),
       Reply("HTTP/1.1 200 OK", {"Content-Length: 0", kDate, "Connection: close"}), After::kCloses},
      {"OPTIONS * with a body over 4096 bytes",
       "OPTIONS * HTTP/1.1\r\nHost: e2e\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       Reply("HTTP/1.1 200 OK", {"Connection: close", "Content-Length: 0", kDate}), After::kEof},
  };
  for (const auto& row : rows)
    ExpectExchange(port(), row);
}

// A real client, to catch framing that raw bytes happen to accept but clients do not.
class CurlTest : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (RunCommand("curl --version >/dev/null 2>&1 && echo yes").value_or("") != "yes\n") {
      GTEST_SKIP() << "curl is not installed";
    }
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::string curl(const std::string& args) {
    return RunCommand("curl -s --max-time 3 " + args + " 2>&1").value_or("<curl did not run>");
  }
};

TEST_F(CurlTest, GetHeadAndRedirect) {
  EXPECT_EQ(MaskDates(curl("-i --http1.1 " + url("/health"))), kHealth);
  EXPECT_EQ(MaskDates(curl("-i --http1.1 " + url("/some/where"))), kHello);
  EXPECT_EQ(MaskDates(curl("-I --http1.1 " + url("/health"))),
            Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 16"}));

  std::string v10 = MaskDates(curl("-i --http1.0 " + url("/")));
  EXPECT_EQ(v10.substr(0, 17), "HTTP/1.0 200 OK\r\n") << v10;
  EXPECT_TRUE(v10.ends_with("\r\n\r\n" + kHelloBody)) << v10;

  std::string redirect = curl("-i --http1.1 --path-as-is " + url("//health"));
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << redirect;
  EXPECT_NE(redirect.find("\r\nLocation: /health\r\n"), std::string::npos) << redirect;
  EXPECT_EQ(curl("-L --http1.1 --path-as-is " + url("//health")), kHealthBody);

  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X POST " + url("/health")), "405");
}

}  // namespace
}  // namespace e2e
