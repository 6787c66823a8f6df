#include "internal/server/server.h"

#include <array>

#include "lib/json/scratch.h"

namespace server {

lib::Result<std::unique_ptr<Server>> New() {
  std::unique_ptr<Server> s(new Server());
  if (lib::Outcome refused = s->routes(); !refused.Ok()) return refused;
  return s;
}

lib::http::RequestHandler& Server::Handler() {
  return mux;
}

lib::Outcome Server::routes() {
  const std::array<lib::json::Member, 1> health{{{"status", "ok"}}};
  const std::array<lib::json::Member, 1> root{{{"message", "hello"}}};
  healthBody_ = encodeJSON(health);
  rootBody_ = encodeJSON(root);
  if (lib::Outcome o =
          mux.Add("GET /health", [this](auto& w, const auto& r) { handleHealth(w, r); });
      !o.Ok())
    return o;
  return mux.Add("GET /", [this](auto& w, const auto& r) { handleRoot(w, r); });
}

void Server::handleHealth(lib::http::ResponseWriter& w, const lib::http::Request&) {
  writeEncodedJSON(w, 200, healthBody_);
}

void Server::handleRoot(lib::http::ResponseWriter& w, const lib::http::Request&) {
  writeEncodedJSON(w, 200, rootBody_);
}

namespace {

void appendJSON(std::string& out, std::span<const lib::json::Member> v) {
  lib::json::AppendObject(out, v);
  out.push_back('\n');
}

}  // namespace

void writeJSON(lib::http::ResponseWriter& w, int status, std::span<const lib::json::Member> v) {
  lib::json::Scratch scratch;
  appendJSON(scratch.buffer(), v);
  writeEncodedJSON(w, status, scratch.buffer());
}

std::string encodeJSON(std::span<const lib::json::Member> v) {
  std::string body;
  appendJSON(body, v);
  return body;
}

void writeEncodedJSON(lib::http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteStatus(status);
  // A failed write is the connection's business; the handler returns normally.
  w.Write(body);
}

}  // namespace server
