// The metrics listener as an operator meets it: asked for with METRICS_ADDR, its log line, what
// a scrape says of the requests the test made, its replies to other paths and methods, and a
// listen failure on its address. No signals here (the stop is in the shutdown tests).
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The reply to request, sent on a connection of its own, read until the server closes it.
std::string ask(uint16_t port, const std::string& request) {
  Conn conn = Connect(port);
  EXPECT_TRUE(conn.Send(request));
  return conn.ReadUntilClose().data;
}

std::string scrape(uint16_t port) {
  return ask(port, "GET /metrics HTTP/1.0\r\n\r\n");
}

// The value of the sample named series ("name{labels}") in a scrape.
std::optional<std::string> sample(const std::string& reply, const std::string& series) {
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

struct Started {
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
  uint16_t metricsPort = 0;
};

Started startWithMetrics() {
  Started s;
  s.port = FreePort();
  s.metricsPort = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(s.port);
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(s.metricsPort);
  s.server = std::make_unique<ServerProcess>(addr, std::vector<std::string>{}, metricsAddr);
  EXPECT_TRUE(s.server->Spawned()) << s.server->SpawnError();
  EXPECT_TRUE(s.server->WaitAccepting(s.port, kStartTimeout) &&
              s.server->WaitAccepting(s.metricsPort, kStartTimeout))
      << s.server->StderrText();
  return s;
}

TEST(MetricsTest, ScrapeCountsWhatTheServerDid) {
  Started s = startWithMetrics();
  ASSERT_TRUE(s.server->Running());
  const std::vector<std::string> lines = s.server->StderrLines();
  ASSERT_EQ(lines.size(), 2u) << s.server->StderrText();
  EXPECT_EQ(LogMessage(lines[0]), "listening on 127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(LogMessage(lines[1]),
            "metrics listening on 127.0.0.1:" + std::to_string(s.metricsPort));

  // Two answered requests on one kept connection, one bad head answered directly.
  Conn conn = Connect(s.port);
  ASSERT_TRUE(conn.Send(kHealthRequest));
  ASSERT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
  ASSERT_TRUE(conn.Send(GetRequest("/hello")));
  ASSERT_NE(conn.Read(1).data, "");
  EXPECT_TRUE(
      ask(s.port, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").starts_with("HTTP/1.1 400 "));

  // A count may come a moment after the reply it counts reached the client.
  const std::vector<std::pair<std::string, std::string>> expected{
      // With the connection that found the port open.
      {"http_connections_accepted_total", "3"},
      {"http_replies_total{code=\"200\"}", "2"},
      {"http_direct_replies_total{code=\"400\"}", "1"},
      {"http_connection_closes_total{reason=\"head_error\"}", "1"},
      {"http_reply_duration_seconds_count", "2"},
      {"http_connections_open", "1"},  // the kept one
  };
  const auto matches = [&expected](const std::string& text) {
    for (const auto& [series, value] : expected) {
      if (sample(text, series) != value) return false;
    }
    return true;
  };
  std::string first = scrape(s.metricsPort);
  for (const auto giveUp = Clock::now() + kReadTimeout; !matches(first) && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(milliseconds(20));
    first = scrape(s.metricsPort);
  }
  ASSERT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  for (const auto& [series, value] : expected)
    EXPECT_EQ(sample(first, series), value) << series << " in\n" << first;
  for (const char* series :
       {"http_read_bytes_total", "http_written_bytes_total", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_TRUE(sample(first, series).has_value()) << series;
  }
  EXPECT_NE(first.find("\nhello_service_build_info{version=\""), std::string::npos);

  // Scrapes are not what the server counts: the next one finds the same replies.
  EXPECT_EQ(sample(scrape(s.metricsPort), "http_replies_total{code=\"200\"}"), "2");
  EXPECT_EQ(s.server->StderrLines().size(), 2u) << s.server->StderrText();
}

TEST(MetricsTest, OnlyGetAndHeadOfMetrics) {
  Started s = startWithMetrics();
  ASSERT_TRUE(s.server->Running());
  const std::string head = ask(s.metricsPort, "HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a body after the head:\n" << head;
  EXPECT_TRUE(ask(s.metricsPort, "GET /health HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 404 "));
  const std::string post =
      ask(s.metricsPort, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.0 405 ")) << post;
  EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << post;
  // The service's own routes are not on the metrics address, nor the metrics on the service's.
  EXPECT_NE(ask(s.port, "GET /metrics HTTP/1.0\r\n\r\n").find("{\"message\":\"hello\"}"),
            std::string::npos);
}

// A metrics address that cannot be listened on ends the process as ADDR's does, after both
// lines, with the address in the message.
TEST(MetricsTest, ListenFailureIsFatal) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  PortHolder holder;
  ASSERT_NE(holder.port(), 0) << "could not hold a port";
  const std::string held = "127.0.0.1:" + std::to_string(holder.port());
  struct Case {
    std::string metricsAddr;
    std::string message;  // the fatal line's message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"9090", "listen tcp: address 9090: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {held, "listen tcp " + held + ": bind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("METRICS_ADDR=" + c.metricsAddr);
    ServerProcess server(addr, {}, c.metricsAddr);
    ASSERT_TRUE(server.Spawned()) << server.SpawnError();
    const std::optional<ExitStatus> status = server.WaitExit(kReadTimeout);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << server.StderrText();
    EXPECT_TRUE(status->exited && status->code == 1) << Describe(*status);
    const std::vector<std::string> lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 3u) << server.StderrText();
    EXPECT_EQ(LogMessage(lines[0]), "listening on " + addr);
    EXPECT_EQ(LogMessage(lines[1]), "metrics listening on " + c.metricsAddr);
    const std::string fatal = LogMessage(lines[2]);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(fatal.starts_with(c.message) && fatal.size() > c.message.size()) << fatal;
    } else {
      EXPECT_EQ(fatal, c.message);
    }
  }
}

}  // namespace
}  // namespace e2e
