#include "internal/metrics/metrics.h"

#include "internal/metrics/build_info.h"
#include "internal/metrics/scrape.h"
#include "lib/metrics/exposition.h"

namespace metrics {

lib::Result<std::unique_ptr<Endpoint>> Endpoint::Make(const lib::http::HttpServer& watched) {
  std::unique_ptr<Endpoint> e(new Endpoint(watched));
  Endpoint* self = e.get();
  if (lib::Outcome refused = self->mux_.Add(
          "GET /metrics", [self](auto& w, const auto& r) { self->handleMetrics(w, r); });
      !refused.Ok())
    return refused;
  return e;
}

void Endpoint::handleMetrics(lib::http::ResponseWriter& w, const lib::http::Request&) {
  const ServerShape shape{watched_.WorkerCount(), watched_.HeadMemoryFigures().limit};
  const std::string body =
      Scrape(watched_.Totals(), shape, lib::os::ReadProcessFigures(), ThisBuild());
  w.header().Set("Content-Type", lib::metrics::kContentType);
  w.WriteStatus(200);
  // A failed write is the connection's business; the handler returns normally.
  w.Write(body);
}

}  // namespace metrics
