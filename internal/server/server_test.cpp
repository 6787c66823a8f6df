#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/http/proto/reply_framing.h"

namespace server {
namespace {

// Runs one request through the service's router and returns the reply's bytes after the
// Date line, which varies.
std::string serve(std::string_view method, std::string_view target) {
  lib::http::Request req;
  req.method = method;
  req.target = target;
  req.header.push_back({"Host", "x"});
  std::string out;
  lib::http::ResponseWriter w;
  w.Reset(req);
  static std::unique_ptr<Server> s = std::move(*New());
  s->Handler().Serve(w, req);
  w.End();
  lib::http::FrameReply({.request = lib::http::FactsOf(req), .reply = w, .date = "D"}, out);
  const std::size_t date = out.find("Date: ");
  EXPECT_NE(date, std::string::npos);
  return out.substr(0, date) + out.substr(out.find("\r\n", date) + 2);
}

TEST(ServiceTest, RoutesAndBodies) {
  const std::string health =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
  const std::string hello =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 20\r\n\r\n{\"message\":\"hello\"}\n";
  struct Row {
    const char* method;
    const char* target;
    const std::string& want;
  } rows[] = {
      {"GET", "/health", health},       {"GET", "/%68ealth", health},
      {"GET", "/health?x=1", health},   {"GET", "/", hello},
      {"GET", "/health/", hello},       {"GET", "/healthz", hello},
      {"GET", "/anything/else", hello},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(serve(row.method, row.target), row.want);
  }
}

TEST(ServiceTest, EmptyAndSortedMapsThroughWriteJSON) {
  lib::http::Request req;
  req.method = "GET";
  std::string out;
  lib::http::ResponseWriter w;
  w.Reset(req);
  const std::array<lib::json::Member, 3> v{{{"b", "1"}, {"B", "2"}, {"a", "<&>"}}};
  writeJSON(w, 200, v);
  w.End();
  lib::http::FrameReply({.request = lib::http::FactsOf(req), .reply = w, .date = "D"}, out);
  EXPECT_TRUE(out.ends_with("\r\n\r\n{\"B\":\"2\",\"a\":\"\\u003c\\u0026\\u003e\",\"b\":\"1\"}\n"));
}

}  // namespace
}  // namespace server
