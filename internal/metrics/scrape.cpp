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

void server(Exposition& e, const lib::http::CounterTotals& t) {
  using lib::http::CloseReason;
  using lib::http::Deadlines;
  one(e, "http_connections_accepted_total", Type::kCounter, "Connections accepted.", t.accepted);
  one(e, "http_connections_open", Type::kGauge, "Connections open now.", t.open);
  one(e, "http_connections_parked", Type::kGauge,
      "Open connections waiting for a next request with neither task nor buffers.", t.parked);
  one(e, "http_connections_holding_task", Type::kGauge,
      "Open connections holding a task: being served, or briefly waiting for a next request.",
      t.holdingTask);
  one(e, "http_connection_buffers_lent", Type::kGauge,
      "Sets of read and reply buffers lent to busy connections.", t.buffersLent);

  e.Family("http_connection_closes_total", Type::kCounter, "Connections closed, by reason.");
  for (std::size_t i = 0; i < lib::http::kCloseReasons; ++i) {
    e.Sample("http_connection_closes_total",
             {{"reason", lib::http::CloseReasonText(static_cast<CloseReason>(i))}}, t.closes[i]);
  }
  e.Family("http_deadlines_fired_total", Type::kCounter,
           "Waits the server bounds that ran out of time, by kind.");
  for (std::size_t i = 0; i < Deadlines::kKinds; ++i) {
    e.Sample("http_deadlines_fired_total",
             {{"kind", lib::http::DeadlineKindText(static_cast<Deadlines::Kind>(i))}},
             t.deadlines[i]);
  }
  byCode(e, "http_replies_total", "Replies to requests, by status code.", t.replies);
  byCode(e, "http_direct_replies_total",
         "Replies to request heads that could not be read, by status code.", t.directReplies);
  one(e, "http_read_bytes_total", Type::kCounter, "Bytes read from connections.", t.bytesRead);
  one(e, "http_written_bytes_total", Type::kCounter, "Bytes written to connections.",
      t.bytesWritten);

  std::array<std::chrono::nanoseconds, lib::http::kReplyTimeBounds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    bounds[i] = nanoseconds(lib::http::kReplyTimeBounds[i]);
  e.Histogram("http_reply_duration_seconds",
              "Time from a complete request head to the reply's last byte written.", bounds,
              t.replyTime, nanoseconds(t.replyTimeSum));

  e.Family("http_accept_errors_total", Type::kCounter,
           "Failed accepts, by kind: the pending connection failed, a shortage (retried), or "
           "the listener failed (serving ends).");
  for (std::size_t i = 0; i < lib::http::kAcceptErrorKinds; ++i) {
    e.Sample("http_accept_errors_total",
             {{"kind", lib::http::AcceptErrorKindText(static_cast<lib::http::AcceptErrorKind>(i))}},
             t.acceptErrors[i]);
  }
}

void process(Exposition& e, const lib::net::ProcessFigures& p) {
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
                   const lib::net::ProcessFigures& p, const BuildInfo& build) {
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
