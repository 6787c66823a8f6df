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
  if (lib::Outcome o =
          mux.Add("GET /health", [this](auto& w, const auto& r) { handleHealth(w, r); });
      !o.Ok())
    return o;
  return mux.Add("GET /", [this](auto& w, const auto& r) { handleRoot(w, r); });
}

void Server::handleHealth(lib::http::ResponseWriter& w, const lib::http::Request&) {
  const std::array<lib::json::Member, 1> v{{{"status", "ok"}}};
  writeJSON(w, 200, v);
}

void Server::handleRoot(lib::http::ResponseWriter& w, const lib::http::Request&) {
  const std::array<lib::json::Member, 1> v{{{"message", "hello"}}};
  writeJSON(w, 200, v);
}

void writeJSON(lib::http::ResponseWriter& w, int status, std::span<const lib::json::Member> v) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteStatus(status);
  lib::json::Scratch scratch;
  std::string& body = scratch.buffer();
  lib::json::AppendObject(body, v);
  body.push_back('\n');
  // A failed write is the connection's business; the handler returns normally.
  w.Write(body);
}

}  // namespace server
