// The metrics endpoint: "GET /metrics" (and HEAD) answers a scrape of the server it watches
// and of the process; other paths are not found, other methods not allowed. Served by a server
// of its own, on an address of its own.
#pragma once

#include "lib/http/proto/handler.h"
#include "lib/http/router/router.h"
#include "lib/http/server/server.h"

namespace metrics {

class Endpoint {
 public:
  // Exports what watched counts; watched outlives the endpoint.
  explicit Endpoint(const lib::http::Server& watched);
  lib::http::RequestHandler& Handler() { return mux_; }

 private:
  void handleMetrics(lib::http::ResponseWriter& w, const lib::http::Request& r);

  const lib::http::Server& watched_;
  lib::http::Router mux_;
};

}  // namespace metrics
