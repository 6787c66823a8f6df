// A reply is a function of the bytes a client sends, never of how they were cut into arrivals:
// each stream below, split at any points with loop passes between the pieces, gets the same
// reply bytes (the Date masked) and leaves its connection kept or closed as when it came whole.
//
// Left out, as the protocol itself makes them depend on arrival: heads near the end of their
// byte budget (bytes read ahead count against a later head's budget), deadlines, the stop,
// resets and the end of the input. Rows of their own below pin the cases once found broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/router/router.h"
#include "lib/http/server/scripted_conns.h"

namespace lib::http {
namespace {

using std::chrono::seconds;

// Routes like the service's, and one whose body outgrows the reply buffer.
class Routes {
 public:
  Routes() {
    auto json = [](std::string_view body) {
      return [body](ResponseWriter& w, const Request&) {
        w.header().Set("Content-Type", "application/json; charset=utf-8");
        w.WriteStatus(200);
        w.Write(body);
      };
    };
    EXPECT_TRUE(mux_.Add("GET /health", json("{\"status\":\"ok\"}\n")).Ok());
    EXPECT_TRUE(mux_.Add("GET /", json("{\"message\":\"hello\"}\n")).Ok());
    EXPECT_TRUE(mux_.Add("GET /big",
                         [](ResponseWriter& w, const Request&) { w.Write(std::string(5000, 'b')); })
                    .Ok());
  }
  RequestHandler& handler() { return mux_; }

 private:
  Router mux_;
};

using Outcome = ScriptedConns::Outcome;

class ArrivalTest : public ::testing::Test {
 protected:
  Outcome deliver(std::string_view stream, const std::vector<std::size_t>& cuts) {
    return conns_.Deliver(stream, cuts);
  }

  Routes routes_;
  ScriptedConns conns_{routes_.handler()};
};

std::string describe(const std::vector<std::size_t>& cuts) {
  std::ostringstream s;
  s << "cut at";
  for (std::size_t i = 0; i < cuts.size() && i < 16; ++i)
    s << ' ' << cuts[i];
  if (cuts.size() > 16) s << " ... (" << cuts.size() << " cuts)";
  return s.str();
}

// The splits a stream of n bytes is tried with: every one- and two-cut split of a short stream;
// of a longer one, every one-cut split (up to 8 KiB), one byte per piece (likewise) and seeded
// random splits.
std::vector<std::vector<std::size_t>> splitsOf(std::size_t n, std::uint32_t seed) {
  constexpr std::size_t kExhaustive = 64;
  constexpr std::size_t kEveryCut = 8192;
  constexpr int kRandom = 24;
  std::vector<std::vector<std::size_t>> splits;
  if (n <= kEveryCut) {
    for (std::size_t a = 1; a < n; ++a) {
      splits.push_back({a});
      if (n > kExhaustive) continue;
      for (std::size_t b = a + 1; b < n; ++b)
        splits.push_back({a, b});
    }
    if (n > kExhaustive) {
      std::vector<std::size_t> bytes;
      for (std::size_t a = 1; a < n; ++a)
        bytes.push_back(a);
      splits.push_back(bytes);
    }
  }
  if (n > kExhaustive) {
    std::mt19937 random(seed);
    for (int i = 0; i < kRandom; ++i) {
      std::vector<std::size_t> cuts;
      const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 12)(random);
      for (std::size_t c = 0; c < count; ++c)
        cuts.push_back(std::uniform_int_distribution<std::size_t>(1, n - 1)(random));
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      splits.push_back(cuts);
    }
  }
  return splits;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kHealth10 = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";

std::string post(std::string_view version, std::string_view fields, std::string_view body) {
  return "POST / " + std::string(version) + "\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunked(std::size_t pieces, std::size_t each) {
  std::string s = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", each);
  for (std::size_t i = 0; i < pieces; ++i)
    s += size + std::string(";x=y\r\n") + std::string(each, 'c') + "\r\n";
  return s + "0\r\nTrailer-Field: v\r\n\r\n";
}

// A POST whose body, read where its head was, puts "close" over the value of the head's own
// Connection field: a view of the head read after the body sees a request that asks to close.
std::string postAskingToCloseInItsBody(std::string_view version) {
  const std::string head = "POST / " + std::string(version) +
                           "\r\nHost: t\r\nConnection: keep-alive\r\nContent-Length: 80\r\n\r\n";
  std::string body(80, 'x');
  body.replace(head.find("Connection"), 10, "Connection");
  body.replace(head.find("keep-alive"), 10, "close     ");
  return head + body;
}

std::string headOf(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}
std::string bodyOf(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

struct Stream {
  const char* name;
  std::string bytes;
  std::vector<std::string_view> replyHas;  // in this order, when it comes whole
  bool closes;
};

std::vector<Stream> streams() {
  const std::string longPath = "//" + std::string(2100, 'a');
  return {
      {"a GET", kGet, {"HTTP/1.1 200 OK\r\n"}, false},
      {"two GETs, pipelined", kGet + kGet, {"HTTP/1.1 200", "HTTP/1.1 200"}, false},
      {"HTTP/1.0 without keep-alive", "GET /health HTTP/1.0\r\n\r\n", {"HTTP/1.0 200"}, true},
      {"HTTP/1.0 with keep-alive, twice",
       kHealth10 + kHealth10,
       {"HTTP/1.0 200", "Connection: keep-alive", "HTTP/1.0 200", "Connection: keep-alive"},
       false},
      {"a HEAD", "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n", {"Content-Length: 16\r\n\r\n"}, false},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", {"HTTP/1.1 200"}, false},
      {"a short body and a stray line end after it",
       post("HTTP/1.1", "Host: t\r\n", "abc") + "\r\n" + kGet,
       {"HTTP/1.1 405", "HTTP/1.1 200"},
       false},
      {"HTTP/1.0 POST with keep-alive, its body behind",
       post("HTTP/1.0", "Connection: keep-alive\r\n", std::string(100, 'p')) + kHealth10,
       {"HTTP/1.0 405", "Connection: keep-alive\r\n", "HTTP/1.0 200"},
       false},
      {"a body that reads as a request asking to close",
       postAskingToCloseInItsBody("HTTP/1.1") + kGet,
       {"HTTP/1.1 405", "HTTP/1.1 200"},
       false},
      {"a redirect longer than the reply buffer, with a body",
       "GET " + longPath + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + kGet,
       {"HTTP/1.1 307", "HTTP/1.1 200"},
       false},
      {"a body over 4,096 bytes",
       post("HTTP/1.1", "Host: t\r\n", std::string(5000, 'p')) + kGet,
       {"HTTP/1.1 405", "HTTP/1.1 200"},
       false},
      {"a chunked body over 4,096 bytes, with a trailer",
       chunked(5, 1000) + kGet,
       {"HTTP/1.1 405", "HTTP/1.1 200"},
       false},
      {"a reply past the reply buffer, chunked",
       "GET /big HTTP/1.1\r\nHost: t\r\n\r\n" + kGet,
       {"Transfer-Encoding: chunked", "HTTP/1.1 200"},
       false},
      {"a reply past the reply buffer to HTTP/1.0",
       "GET /big HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200"},
       true},
      {"100-continue with its body",
       post("HTTP/1.1", "Host: t\r\nExpect: 100-continue\r\n", "hello") + kGet,
       {"HTTP/1.1 405", "Connection: close"},
       true},
      {"another expectation",
       "GET / HTTP/1.1\r\nHost: t\r\nExpect: x\r\n\r\n" + kGet,
       {"HTTP/1.1 417", "Connection: close"},
       true},
      {"a request asking to close, its body behind",
       post("HTTP/1.1", "Host: t\r\nConnection: close\r\n", "hello") + kGet,
       {"HTTP/1.1 405", "Connection: close"},
       true},
      {"OPTIONS * with a short body",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + kGet,
       {"HTTP/1.1 200", "HTTP/1.1 200"},
       false},
      {"OPTIONS * with a body past its limit",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'o'),
       {"HTTP/1.1 200", "Connection: close"},
       true},
      {"a body over the drop limit",
       post("HTTP/1.1", "Host: t\r\n", std::string(300'000, 'p')),
       {"HTTP/1.1 405", "Connection: close"},
       true},
      {"a chunked body over the drop limit",
       chunked(270, 1000),
       {"HTTP/1.1 405", "Connection: close"},
       true},
      {"the target * over HTTP/1.1",
       "GET * HTTP/1.1\r\nHost: t\r\n\r\n" + kGet,
       {"HTTP/1.1 400", "Connection: close"},
       true},
      {"a head that cannot be read, behind a request",
       kGet + "GET / HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200", "HTTP/1.1 400 Bad Request: missing required Host header"},
       true},
  };
}

TEST_F(ArrivalTest, RepliesDoNotDependOnHowTheBytesArrive) {
  std::uint32_t seed = 1;
  for (const Stream& row : streams()) {
    SCOPED_TRACE(row.name);
    const Outcome whole = deliver(row.bytes, {});
    std::size_t at = 0;
    for (std::string_view part : row.replyHas) {
      at = whole.replies.find(part, at);
      ASSERT_NE(at, std::string::npos) << "no " << part << " in\n" << whole.replies.substr(0, 600);
    }
    EXPECT_EQ(whole.closed, row.closes);
    int failures = 0;
    for (const std::vector<std::size_t>& cuts : splitsOf(row.bytes.size(), seed++)) {
      const Outcome split = deliver(row.bytes, cuts);
      if (split == whole) continue;
      // The first few differences tell enough.
      if (++failures > 3) break;
      ADD_FAILURE() << describe(cuts) << ":\n"
                    << split.replies.substr(0, 600) << "\nclosed " << split.closed
                    << "\nwhen whole:\n"
                    << whole.replies.substr(0, 600) << "\nclosed " << whole.closed;
    }
  }
}

// The cases once found broken, with the body's bytes coming after the reply was decided on.
TEST_F(ArrivalTest, ABodyThatComesLaterDoesNotDecideTheReply) {
  const std::string post10 =
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\n";
  struct Row {
    const char* name;
    std::string first;  // the head and what comes with it
    std::string later;  // after a pass
    bool stopBetween;   // the server's stop comes between the two
    std::string_view statusLine;
    std::string_view connectionLine;  // or empty: none
    bool closes;
  } rows[] = {
      {"HTTP/1.0 keep-alive, 40 of 100 bytes with the head", post10 + std::string(40, 'p'),
       std::string(60, 'p'), false, "HTTP/1.0 405 Method Not Allowed", "Connection: keep-alive",
       false},
      {"HTTP/1.1 with a body that reads as a request asking to close",
       headOf(postAskingToCloseInItsBody("HTTP/1.1")),
       bodyOf(postAskingToCloseInItsBody("HTTP/1.1")), false, "HTTP/1.1 405 Method Not Allowed", "",
       false},
      {"a long redirect, its body later",
       "GET //" + std::string(2100, 'a') + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n",
       "0123456789", false, "HTTP/1.1 307 Temporary Redirect", "", false},
      // Last, as the stop is for good. It closes the connection, and its HTTP/1.0 reply keeps
      // the keep-alive line.
      {"HTTP/1.0 keep-alive with the stop in between", post10 + std::string(40, 'p'),
       std::string(60, 'p'), true, "HTTP/1.0 405 Method Not Allowed", "Connection: keep-alive",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedLoop& loop = conns_.loop();
    const net::NativeSocket fd = conns_.Accept();
    loop.Input(fd, row.first);
    loop.Settle();
    ASSERT_EQ(loop.Output(fd), "") << "answered before its body";
    if (row.stopBetween) conns_.Stop();
    loop.Input(fd, row.later);
    loop.Settle();
    const std::string out = loop.Output(fd);
    EXPECT_TRUE(out.starts_with(row.statusLine)) << out.substr(0, 200);
    const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    if (row.connectionLine.empty()) {
      EXPECT_EQ(head.find("\r\nConnection:"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("\r\n" + std::string(row.connectionLine) + "\r\n"), std::string::npos)
          << head;
    }
    EXPECT_EQ(loop.Closed(fd), row.closes);
    loop.Reset(fd);
    loop.Settle();
  }
}

}  // namespace
}  // namespace lib::http
