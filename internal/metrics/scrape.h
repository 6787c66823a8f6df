// The text of a scrape: what the server counted, what the system tells of the process, and the
// build, under the names operators query.
#pragma once

#include <string>

#include "internal/metrics/build_info.h"
#include "lib/http/server/counters.h"
#include "lib/net/process_figures.h"

namespace metrics {

std::string Scrape(const lib::http::CounterTotals& server, const lib::net::ProcessFigures& process,
                   const BuildInfo& build);

}  // namespace metrics
