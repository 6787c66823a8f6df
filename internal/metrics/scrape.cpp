#include "internal/metrics/scrape.h"

#include <array>
#include <span>

#include "lib/metrics/exposition.h"

namespace metrics {
namespace {

using lib::metrics::Exposition;
using lib::metrics::Type;

void one(Exposition& e, std::string_view name, Type type, std::string_view help,
         std::uint64_t value) {
  e.Family(name, type, help);
  e.Sample(name, value);
}

// A family with one sample per status code seen; the codes never seen are left out.
void byCode(Exposition& e, std::string_view name, std::string_view help,
            std::span<const std::uint64_t> counts) {
  e.Family(name, Type::kCounter, help);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    const std::string code = std::to_string(lib::http::kFirstStatus + static_cast<int>(i));
    e.Sample(name, {{"code", code}}, counts[i]);
  }
}

std::chrono::nanoseconds nanoseconds(std::uint64_t count) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(count));
}

// The reply-time histogram from the counts of its buckets and their sum in nanoseconds.
void times(Exposition& e, std::string_view name, std::string_view help,
           std::span<const std::uint64_t> buckets, std::uint64_t sum) {
  std::array<std::chrono::nanoseconds, lib::http::kReplyTimeBounds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    bounds[i] = nanoseconds(lib::http::kReplyTimeBounds[i]);
  e.Histogram(name, help, bounds, buckets, nanoseconds(sum));
}

// Every count of the workers, summed, in the order and under the names of their one list.
void server(Exposition& e, const lib::http::CounterTotals& t) {
  using namespace lib::http;
  constexpr Type counter = Type::kCounter;
  constexpr Type gauge = Type::kGauge;
#define SCRAPE_ONE(field, type, name, help) one(e, name, type, help, t.field);
#define SCRAPE_EACH(field, Enum, size, label, text, type, name, help) \
  e.Family(name, type, help);                                         \
  for (std::size_t i = 0; i < (size); ++i)                            \
    e.Sample(name, {{label, text(static_cast<Enum>(i))}}, t.field[i]);
#define SCRAPE_CODES(field, name, help) byCode(e, name, help, t.field);
#define SCRAPE_TIMES(field, sum, name, help) times(e, name, help, t.field, t.sum);
  SERVICE_HTTP_COUNTS(SCRAPE_ONE, SCRAPE_EACH, SCRAPE_CODES, SCRAPE_TIMES)
#undef SCRAPE_ONE
#undef SCRAPE_EACH
#undef SCRAPE_CODES
#undef SCRAPE_TIMES
}

void process(Exposition& e, const lib::os::ProcessFigures& p) {
  if (p.cpuTime) {
    e.Family("process_cpu_seconds_total", Type::kCounter, "User and system CPU time spent.");
    e.Sample("process_cpu_seconds_total", *p.cpuTime);
  }
  if (p.residentBytes) {
    one(e, "process_resident_memory_bytes", Type::kGauge, "Resident memory.", *p.residentBytes);
  }
  if (p.openDescriptors) {
    one(e, "process_open_fds", Type::kGauge, "Open file descriptors (handles on Windows).",
        *p.openDescriptors);
  }
  if (p.maxDescriptors) {
    one(e, "process_max_fds", Type::kGauge, "The most file descriptors the process may open.",
        *p.maxDescriptors);
  }
  if (p.startTime) {
    e.Family("process_start_time_seconds", Type::kGauge,
             "Start time of the process since the Unix epoch.");
    e.Sample("process_start_time_seconds", *p.startTime);
  }
}

}  // namespace

std::string Scrape(const lib::http::CounterTotals& t, const ServerShape& shape,
                   const lib::os::ProcessFigures& p, const BuildInfo& build) {
  Exposition e;
  server(e, t);
  one(e, "http_server_workers", Type::kGauge,
      "Worker threads serving connections: one per CPU the process may use.", shape.workers);
  one(e, "http_head_memory_budget_bytes", Type::kGauge,
      "Bytes the buffers of request heads may grow into, all connections together.",
      shape.headMemoryBudget);
  process(e, p);
  e.Family("hello_service_build_info", Type::kGauge,
           "Always 1: the version and the commit the program was built from.");
  e.Sample("hello_service_build_info", {{"version", build.version}, {"commit", build.commit}},
           std::uint64_t{1});
  return e.text();
}

}  // namespace metrics
