// The text of a scrape: what the server counted, what the system tells of the process, and the
// build, under the names operators query.
#pragma once

#include <cstddef>
#include <string>

#include "internal/metrics/build_info.h"
#include "lib/http/server/counters.h"
#include "lib/os/process_figures.h"

namespace metrics {

// What the limits made of the server at start: its worker threads (one per CPU it may use) and
// the memory its request heads may grow into.
struct ServerShape {
  std::size_t workers = 0;
  std::size_t headMemoryBudget = 0;  // bytes
};

std::string Scrape(const lib::http::CounterTotals& server, const ServerShape& shape,
                   const lib::os::ProcessFigures& process, const BuildInfo& build);

}  // namespace metrics
