#include "lib/http/router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "lib/http/proto/reply_framing.h"
#include "tests/support/alloc_counter.h"

namespace lib::http {
namespace {

using Kind = RouteDecision::Kind;

constexpr std::string_view kHealth = "GET /health";
constexpr std::string_view kRoot = "GET /";

// The service's route table, each handler writing a body that names it.
class ServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Add(kHealth, bodyWriter("health\n")).Ok());
    ASSERT_TRUE(mux_.Add(kRoot, bodyWriter("root\n")).Ok());
  }

  static Router::RouteHandler bodyWriter(std::string_view body) {
    return [body](ResponseWriter& w, const Request&) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteStatus(200);
      w.Write(body);
    };
  }

  Router mux_;
};

struct Expect {
  Kind kind;
  std::string_view text = {};  // kRunHandler: the pattern; kRedirect: target; 405: Allow
  bool close = false;          // kBadRequest only
};

Expect handledBy(std::string_view pattern) {
  return {Kind::kRunHandler, pattern};
}
Expect redirectTo(std::string_view target) {
  return {Kind::kRedirect, target};
}
Expect notAllowed(std::string_view allow = "GET, HEAD") {
  return {Kind::kMethodNotAllowed, allow};
}

struct RouteRow {
  std::string_view method;
  std::string_view target;
  int major;
  int minor;
  Expect want;
};

void checkDecisions(const Router& mux, const RouteRow* rows, std::size_t n) {
  RouteScratch scratch;  // reused across rows, as a connection would
  for (std::size_t i = 0; i < n; ++i) {
    const RouteRow& row = rows[i];
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target) + " HTTP/" +
                 std::to_string(row.major) + "." + std::to_string(row.minor));
    const RouteDecision d = mux.Route(row.method, row.target, row.major, row.minor, scratch);
    ASSERT_EQ(d.kind, row.want.kind);
    switch (d.kind) {
      case Kind::kRunHandler:
        EXPECT_EQ(d.pattern, row.want.text);
        break;
      case Kind::kBadRequest:
        EXPECT_EQ(d.closeConnection, row.want.close);
        break;
      case Kind::kRedirect:
      case Kind::kMethodNotAllowed:
        EXPECT_EQ(d.text, row.want.text);
        break;
      case Kind::kNotFound:
        break;
    }
  }
}

TEST_F(ServiceRoutesTest, Decisions) {
  const RouteRow rows[] = {
      // The two endpoints; HEAD is served by the GET routes.
      {"GET", "/health", 1, 1, handledBy(kHealth)},
      {"HEAD", "/health", 1, 1, handledBy(kHealth)},
      {"GET", "/health", 1, 0, handledBy(kHealth)},
      {"GET", "/", 1, 1, handledBy(kRoot)},
      {"HEAD", "/x", 1, 1, handledBy(kRoot)},
      {"GET", "/anything/else", 1, 1, handledBy(kRoot)},
      // Only "/health" itself is the health route; neighbours fall to the tree at "/".
      {"GET", "/health/", 1, 1, handledBy(kRoot)},
      {"GET", "/health/x", 1, 1, handledBy(kRoot)},
      {"GET", "/healthz", 1, 1, handledBy(kRoot)},
      {"GET", "/Health", 1, 1, handledBy(kRoot)},
      {"GET", "/health%2F", 1, 1, handledBy(kRoot)},
      {"GET", "/%68ealth", 1, 1, handledBy(kHealth)},
      {"GET", "/%68%65%61%6c%74%68", 1, 1, handledBy(kHealth)},
      {"GET", "/health?verbose=1", 1, 1, handledBy(kHealth)},
      {"GET", "/health?", 1, 1, handledBy(kHealth)},
      {"GET", "/%2e%2e/health", 1, 1, handledBy(kRoot)},
      {"GET", "/caf\xc3\xa9", 1, 1, handledBy(kRoot)},  // encoded afresh, already clean
      {"GET", "/%zz", 1, 1, handledBy(kRoot)},
      // The authority of an absolute-form target plays no part.
      {"GET", "http://example.com/health", 1, 1, handledBy(kHealth)},
      {"GET", "http://other.example:8080/health?x", 1, 1, handledBy(kHealth)},
      {"GET", "http://example.com", 1, 1, redirectTo("/")},
      {"GET", "http://example.com?x=1", 1, 1, redirectTo("/?x=1")},
      {"GET", "http://h//health", 1, 1, redirectTo("/health")},
      {"GET", "foo:bar", 1, 1, redirectTo("/")},  // no path: as for an absolute form without one
      // A path that is not clean is redirected to its clean form, query kept.
      {"GET", "//health", 1, 1, redirectTo("/health")},
      {"GET", "/a/../health?x=1&y=2", 1, 1, redirectTo("/health?x=1&y=2")},
      {"GET", "/./x", 1, 1, redirectTo("/x")},
      {"GET", "/health/.", 1, 1, redirectTo("/health")},
      {"GET", "/health/..", 1, 1, redirectTo("/")},
      {"GET", "/health//", 1, 1, redirectTo("/health/")},
      {"GET", "//", 1, 1, redirectTo("/")},
      {"GET", "/a/b/../../..", 1, 1, redirectTo("/")},
      {"GET", "//health?", 1, 1, redirectTo("/health")},  // a bare "?" is dropped
      {"GET", "//x?q=caf\xc3\xa9", 1, 1, redirectTo("/x?q=caf\xc3\xa9")},
      {"GET", "/x/%2e%2e/health|", 1, 1, redirectTo("/health%7C")},  // cleaned after re-encoding
      // The redirect comes before any check of the method.
      {"HEAD", "//health", 1, 1, redirectTo("/health")},
      {"POST", "//health", 1, 1, redirectTo("/health")},
      {"get", "//health", 1, 1, redirectTo("/health")},
      // No route for the method: 405 with the methods the path has.
      {"POST", "/health", 1, 1, notAllowed()},
      {"PUT", "/", 1, 1, notAllowed()},
      {"DELETE", "/x", 1, 1, notAllowed()},
      {"OPTIONS", "/health", 1, 1, notAllowed()},
      {"get", "/health", 1, 1, notAllowed()},  // methods are case-sensitive
      {"head", "/health", 1, 1, notAllowed()},
      // CONNECT is looked up as received: never cleaned, never redirected.
      {"CONNECT", "host:443", 1, 1, notAllowed()},
      {"CONNECT", "/a/../b", 1, 1, notAllowed()},
      {"CONNECT", "//health", 1, 1, notAllowed()},
      {"CONNECT", "/health", 1, 1, notAllowed()},
      // The asterisk form belongs to OPTIONS alone; HTTP/1.1 and later are told to close.
      {"GET", "*", 1, 1, {Kind::kBadRequest, {}, true}},
      {"GET", "*", 1, 0, {Kind::kBadRequest, {}, false}},
      {"HEAD", "*", 1, 2, {Kind::kBadRequest, {}, true}},
      {"PRI", "*", 2, 0, {Kind::kBadRequest, {}, true}},
      {"CONNECT", "*", 1, 1, {Kind::kBadRequest, {}, true}},
      {"OPTIONS", "*", 1, 0, {Kind::kBadRequest, {}, false}},
  };
  checkDecisions(mux_, rows, std::size(rows));
}

// A richer table: the order of the Allow list, HEAD beside GET, the appended "/", the
// precedence of self-only patterns and deeper trees, and paths no route covers.
TEST(RouterTest, AllowedMethodsAndPrecedence) {
  Router mux;
  auto noop = [](ResponseWriter&, const Request&) {};
  for (std::string_view pattern :
       {"POST /a", "GET /a", "OPTIONS /a", "get /a", "PUT /dir/", "GET /h", "HEAD /h", "GET /t/",
        "GET /t/deep/", "GET /t/x", "DELETE /t/", "GET /caf%C3%A9", "GET /sp%20ace"}) {
    ASSERT_TRUE(mux.Add(pattern, noop).Ok()) << pattern;
  }
  const RouteRow rows[] = {
      // Byte order: capitals before small letters; HEAD joins GET once.
      {"PATCH", "/a", 1, 1, notAllowed("GET, HEAD, OPTIONS, POST, get")},
      {"PATCH", "/h", 1, 1, notAllowed("GET, HEAD")},
      // A tree answers for its root without the "/": methods, but no redirect.
      {"PATCH", "/dir", 1, 1, notAllowed("PUT")},
      {"GET", "/dir", 1, 1, notAllowed("PUT")},
      {"PATCH", "/dir/x/y", 1, 1, notAllowed("PUT")},
      {"PUT", "/dir/", 1, 1, handledBy("PUT /dir/")},
      {"PUT", "/dir/x", 1, 1, handledBy("PUT /dir/")},
      {"PATCH", "/t", 1, 1, notAllowed("DELETE, GET, HEAD")},
      // No route covers the path with any method.
      {"GET", "/zzz", 1, 1, {Kind::kNotFound}},
      {"CONNECT", "host:443", 1, 1, {Kind::kNotFound}},
      {"GET", "/a/", 1, 1, {Kind::kNotFound}},
      // HEAD prefers its own route; GET routes serve it otherwise.
      {"HEAD", "/h", 1, 1, handledBy("HEAD /h")},
      {"GET", "/h", 1, 1, handledBy("GET /h")},
      {"HEAD", "/a", 1, 1, handledBy("GET /a")},
      {"get", "/a", 1, 1, handledBy("get /a")},
      // A self-only pattern beats a tree; a deeper tree beats a shallower one.
      {"GET", "/t/x", 1, 1, handledBy("GET /t/x")},
      {"GET", "/t/y", 1, 1, handledBy("GET /t/")},
      {"GET", "/t/", 1, 1, handledBy("GET /t/")},
      {"GET", "/t/deep/", 1, 1, handledBy("GET /t/deep/")},
      {"GET", "/t/deep/er", 1, 1, handledBy("GET /t/deep/")},
      {"GET", "/t/deep", 1, 1, handledBy("GET /t/")},
      // Pattern and request are compared decoded, whichever way each was written.
      {"GET", "/caf%c3%a9", 1, 1, handledBy("GET /caf%C3%A9")},
      {"GET", "/caf\xc3\xa9", 1, 1, handledBy("GET /caf%C3%A9")},
      {"GET", "/sp%20ace", 1, 1, handledBy("GET /sp%20ace")},
  };
  checkDecisions(mux, rows, std::size(rows));
}

TEST(RouterTest, RegistrationRefusesBadPatterns) {
  auto noop = [](ResponseWriter&, const Request&) {};
  Router mux;
  ASSERT_TRUE(mux.Add("GET /health", noop).Ok());
  struct Row {
    std::string_view pattern;
    bool withHandler;
    std::string_view reason;  // a fragment of the refusal, or empty when it is accepted
  } rows[] = {
      {"GET/", true, "one space"},
      {"/health", true, "one space"},
      {"", true, "one space"},
      {"GET health", true, "begin with"},
      {"GET ", true, "begin with"},
      {"GET  /", true, "begin with"},
      {" /x", true, "token"},
      {"G(T /", true, "token"},
      {"GET /a b", true, "space"},
      {"GET /a\tb", true, "control"},
      {"GET /", false, "no handler"},
      {"GET /health", true, "conflicts with pattern \"GET /health\""},
      {"GET /%68ealth", true, "conflicts"},  // the same path, decoded
      // Accepted: another method, or the tree beside the self-only path.
      {"HEAD /health", true, ""},
      {"GET /health/", true, ""},
      {"POST /health", true, ""},
      {"POST /health", true, "conflicts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("pattern=\"") + std::string(row.pattern) + "\"");
    const Outcome got =
        mux.Add(row.pattern, row.withHandler ? Router::RouteHandler(noop) : nullptr);
    if (row.reason.empty()) {
      EXPECT_TRUE(got.Ok()) << got.Text();
    } else {
      EXPECT_EQ(got.Kind(), Failure::kBadRoute);
      EXPECT_NE(got.Text().find(row.reason), std::string::npos) << got.Text();
    }
  }
  // Refused patterns left the table as it was.
  RouteScratch scratch;
  const RouteDecision d = mux.Route("GET", "/health", 1, 1, scratch);
  ASSERT_EQ(d.kind, Kind::kRunHandler);
  EXPECT_EQ(d.route, 0u);
}

TEST_F(ServiceRoutesTest, SteadyStateDecisionsDoNotAllocate) {
  RouteScratch scratch;
  {
    // The counter sees the router's allocations: a long redirect target needs room.
    RouteScratch fresh;
    const std::size_t before = support::AllocationsOnThisThread();
    mux_.Route("GET", "//a-path-longer-than-any-short-string-buffer", 1, 1, fresh);
    ASSERT_GT(support::AllocationsOnThisThread() - before, 0u);
  }
  for (std::string_view target : {"/health", "/", "/x", "/health?verbose=1"}) {
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      const std::size_t before = support::AllocationsOnThisThread();
      const RouteDecision d = mux_.Route(method, target, 1, 1, scratch);
      EXPECT_EQ(support::AllocationsOnThisThread() - before, 0u);
      EXPECT_EQ(d.kind, Kind::kRunHandler);
    }
  }
}

TEST(RouterTest, SteadyStateServeDoesNotAllocate) {
  Router mux;
  int calls = 0;
  auto count = [&calls](ResponseWriter&, const Request&) { ++calls; };
  ASSERT_TRUE(mux.Add("GET /health", count).Ok());
  ASSERT_TRUE(mux.Add("GET /", count).Ok());
  Request req;
  ResponseWriter w;
  for (std::string_view target : {"/health", "/", "/x"}) {
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      req.method = method;
      req.target = target;
      w.Reset(req);
      const std::size_t before = support::AllocationsOnThisThread();
      mux.Serve(w, req);
      EXPECT_EQ(support::AllocationsOnThisThread() - before, 0u);
    }
  }
  EXPECT_EQ(calls, 6);
}

// The reply as a client would get it: the status, the header snapshot and the body bytes.
struct Served {
  int status = 0;
  Header snapshot;
  std::string head;
  std::string body;
};

Served serve(Router& mux, std::string_view method, std::string_view target, int minor = 1) {
  Request req;
  req.method = method;
  req.target = target;
  req.major = 1;
  req.minor = minor;
  std::string out;
  ResponseWriter w;
  w.Reset(req);
  mux.Serve(w, req);
  w.End();
  FrameReply({.request = FactsOf(req), .reply = w, .date = "D"}, out);
  Served s;
  s.status = w.status();
  s.snapshot.CopyFrom(w.snapshot());
  const std::size_t end = out.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << out;
  if (end != std::string::npos) {
    s.head = out.substr(0, end + 4);
    s.body = out.substr(end + 4);
  }
  return s;
}

TEST_F(ServiceRoutesTest, RouteHandlerWritesTheReply) {
  const Served s = serve(mux_, "GET", "/%68ealth");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "health\n");
  EXPECT_EQ(serve(mux_, "GET", "/health/").body, "root\n");
}

TEST_F(ServiceRoutesTest, RedirectReplies) {
  struct Row {
    std::string_view method;
    std::string_view target;
    std::string_view location;
    std::string_view contentType;  // empty: none
    std::string_view body;
  } rows[] = {
      {"GET", "//health", "/health", "text/html; charset=utf-8",
       "<a href=\"/health\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "//health", "/health", "text/html; charset=utf-8", ""},
      {"POST", "//health", "/health", "", ""},
      {"GET", "/a/../health?x=1&y=2", "/health?x=1&y=2", "text/html; charset=utf-8",
       "<a href=\"/health?x=1&amp;y=2\">Temporary Redirect</a>.\n\n"},
      // Bytes from 0x80 up are escaped in Location only; the link keeps them, and the
      // characters HTML gives meaning to are escaped in the link only.
      {"GET", "//x?q=caf\xc3\xa9\"'<>", "/x?q=caf%c3%a9\"'<>", "text/html; charset=utf-8",
       "<a href=\"/x?q=caf\xc3\xa9&#34;&#39;&lt;&gt;\">Temporary Redirect</a>.\n\n"},
      {"GET", "http://example.com?x=1", "/?x=1", "text/html; charset=utf-8",
       "<a href=\"/?x=1\">Temporary Redirect</a>.\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
    const Served s = serve(mux_, row.method, row.target);
    EXPECT_EQ(s.status, 307);
    EXPECT_NE(s.head.find("HTTP/1.1 307 Temporary Redirect\r\n"), std::string::npos) << s.head;
    EXPECT_EQ(s.snapshot.Get("Location"), row.location);
    EXPECT_EQ(s.snapshot.Has("Content-Type"), !row.contentType.empty());
    EXPECT_EQ(s.snapshot.Get("Content-Type"), row.contentType);
    EXPECT_EQ(s.body, row.body);
    // No body was written for HEAD, so its head declares no length either.
    const std::string length = "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
    EXPECT_EQ(s.head.find(row.method == "HEAD" ? "Content-Length" : length) != std::string::npos,
              row.method != "HEAD")
        << s.head;
  }
  EXPECT_EQ(serve(mux_, "GET", "//health").body.size(), 43u);
}

TEST_F(ServiceRoutesTest, MethodNotAllowedReply) {
  for (std::string_view method : {"POST", "get", "CONNECT"}) {
    SCOPED_TRACE(method);
    const Served s = serve(mux_, method, method == "CONNECT" ? "host:443" : "/health");
    EXPECT_EQ(s.status, 405);
    ASSERT_EQ(s.snapshot.size(), 3u);
    // Allow is set first, then the error reply's own fields.
    EXPECT_EQ(s.snapshot[0].name, "Allow");
    EXPECT_EQ(s.snapshot[0].value, "GET, HEAD");
    EXPECT_EQ(s.snapshot[1].name, "Content-Type");
    EXPECT_EQ(s.snapshot[1].value, "text/plain; charset=utf-8");
    EXPECT_EQ(s.snapshot[2].name, "X-Content-Type-Options");
    EXPECT_EQ(s.snapshot[2].value, "nosniff");
    EXPECT_EQ(s.body, "Method Not Allowed\n");
    EXPECT_EQ(s.body.size(), 19u);
  }
}

TEST(RouterTest, NotFoundReplyWhenNoRouteCoversThePath) {
  Router mux;
  ASSERT_TRUE(mux.Add("GET /only", [](ResponseWriter&, const Request&) {}).Ok());
  const Served s = serve(mux, "GET", "/other");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.snapshot.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(s.snapshot.Has("Allow"));
  EXPECT_EQ(s.body, "Not Found\n");
}

TEST_F(ServiceRoutesTest, AsteriskTargetReply) {
  const Served s11 = serve(mux_, "GET", "*", 1);
  EXPECT_EQ(s11.status, 400);
  EXPECT_EQ(s11.snapshot.Get("Connection"), "close");
  EXPECT_EQ(s11.snapshot.size(), 1u);
  EXPECT_EQ(s11.body, "");
  const std::size_t line = s11.head.find("Connection: close\r\n");
  EXPECT_NE(line, std::string::npos) << s11.head;
  EXPECT_EQ(s11.head.find("Connection", line + 1), std::string::npos) << s11.head;

  const Served s10 = serve(mux_, "GET", "*", 0);
  EXPECT_EQ(s10.status, 400);
  EXPECT_FALSE(s10.snapshot.Has("Connection"));
  EXPECT_EQ(s10.head.find("Connection"), std::string::npos) << s10.head;
  EXPECT_EQ(s10.body, "");
}

}  // namespace
}  // namespace lib::http
