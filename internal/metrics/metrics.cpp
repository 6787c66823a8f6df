#include "internal/metrics/metrics.h"

#include "internal/metrics/build_info.h"
#include "internal/metrics/scrape.h"
#include "lib/logging/logger.h"
#include "lib/metrics/exposition.h"

namespace metrics {

Endpoint::Endpoint(const lib::http::Server& watched) : watched_(watched) {
  const std::string refused =
      mux_.Add("GET /metrics", [this](auto& w, const auto& r) { handleMetrics(w, r); });
  // A refused pattern is a programming error: start-up cannot go on without its route.
  if (!refused.empty()) lib::logging::Fatal(refused);
}

void Endpoint::handleMetrics(lib::http::ResponseWriter& w, const lib::http::Request&) {
  const ServerShape shape{watched_.WorkerCount(), watched_.HeadMemoryFigures().limit};
  const std::string body =
      Scrape(watched_.Totals(), shape, lib::net::ReadProcessFigures(), ThisBuild());
  w.header().Set("Content-Type", lib::metrics::kContentType);
  w.WriteStatus(200);
  // A failed write is the connection's business; the handler returns normally.
  w.Write(body);
}

}  // namespace metrics
