// The metrics endpoint: "GET /metrics" (and HEAD) answers a scrape of the server it watches
// and of the process; other paths are not found, other methods not allowed. Served by a server
// of its own, on an address of its own.
#pragma once

#include <memory>

#include "lib/http/proto/handler.h"
#include "lib/http/router/router.h"
#include "lib/http/server/server.h"
#include "lib/outcome/outcome.h"

namespace metrics {

class Endpoint {
 public:
  // Exports what watched counts; watched outlives the endpoint. Fails only if its route is
  // refused (a programming error).
  static lib::Result<std::unique_ptr<Endpoint>> Make(const lib::http::HttpServer& watched);
  lib::http::RequestHandler& Handler() { return mux_; }

 private:
  explicit Endpoint(const lib::http::HttpServer& watched) : watched_(watched) {}
  void handleMetrics(lib::http::ResponseWriter& w, const lib::http::Request& r);

  const lib::http::HttpServer& watched_;
  lib::http::Router mux_;
};

}  // namespace metrics
