#include "internal/metrics/scrape.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace metrics {
namespace {

using lib::http::Counters;

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Two workers' counts summed into one scrape, under the names and labels operators query.
TEST(Scrape, WorkersSummedUnderTheirNames) {
  auto a = std::make_unique<Counters>();
  auto b = std::make_unique<Counters>();
  Counters::Add(a->accepted, 3);
  Counters::Add(b->accepted, 4);
  Counters::Add(a->open, 2);
  a->AddReply(200);
  b->AddReply(200);
  b->AddReply(404);
  b->AddDirectReply(400);
  Counters::Add(a->closes[static_cast<std::size_t>(lib::http::CloseReason::kStop)]);
  Counters::Add(b->deadlines[static_cast<std::size_t>(lib::http::Deadlines::Kind::kIdle)], 5);
  Counters::Add(a->bytesRead, 100);
  Counters::Add(b->bytesWritten, 250);
  b->AddAcceptError(lib::http::AcceptErrorKind::kShortage);
  // Bounds are inclusive: 100 µs is in the first bucket, a nanosecond more in the second; 10 s
  // in the last bounded one, longer only in +Inf.
  a->AddReplyTime(100'000);
  a->AddReplyTime(100'001);
  b->AddReplyTime(10'000'000'000);
  b->AddReplyTime(10'000'000'001);
  lib::http::CounterTotals t;
  t.AddFrom(*a);
  t.AddFrom(*b);

  lib::os::ProcessFigures p;
  p.cpuTime = std::chrono::milliseconds(1500);
  p.residentBytes = 4096;
  p.openDescriptors = 7;
  p.startTime = std::chrono::seconds(1765900000) + std::chrono::milliseconds(250);
  // maxDescriptors left empty: no line for it
  const std::string text =
      Scrape(t, {.workers = 2, .headMemoryBudget = 67108864}, p, {"1.2.3", "abc\"def"});

  for (const char* line : {
           "http_connections_accepted_total 7",
           "http_connections_open 2",
           "http_connections_parked 0",
           "http_connections_holding_task 0",
           "http_connection_buffers_lent 0",
           "http_server_workers 2",
           "http_head_memory_budget_bytes 67108864",
           "http_replies_total{code=\"200\"} 2",
           "http_replies_total{code=\"404\"} 1",
           "http_direct_replies_total{code=\"400\"} 1",
           "http_connection_closes_total{reason=\"stop\"} 1",
           "http_connection_closes_total{reason=\"peer_ended\"} 0",
           "http_deadlines_fired_total{kind=\"idle\"} 5",
           "http_read_bytes_total 100",
           "http_written_bytes_total 250",
           "http_accept_errors_total{kind=\"shortage\"} 1",
           "http_accept_errors_total{kind=\"listener\"} 0",
           "# TYPE http_reply_duration_seconds histogram",
           "http_reply_duration_seconds_bucket{le=\"0.0001\"} 1",
           "http_reply_duration_seconds_bucket{le=\"0.00025\"} 2",
           "http_reply_duration_seconds_bucket{le=\"5\"} 2",
           "http_reply_duration_seconds_bucket{le=\"10\"} 3",
           "http_reply_duration_seconds_bucket{le=\"+Inf\"} 4",
           "http_reply_duration_seconds_count 4",
           "http_reply_duration_seconds_sum 20.000200002",
           "process_cpu_seconds_total 1.5",
           "process_resident_memory_bytes 4096",
           "process_open_fds 7",
           "process_start_time_seconds 1765900000.25",
           "hello_service_build_info{version=\"1.2.3\",commit=\"abc\\\"def\"} 1",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n in:\n" << text;
  }
  // Codes never seen have no series; an empty figure no family.
  EXPECT_EQ(text.find("code=\"500\""), std::string::npos);
  EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
}

// Every series of a known set of counts, byte for byte as the scrape has always written them
// (testdata/scrape.txt): the names, the help, the order, the labels and the numbers come from
// the one list of counts, and must not move.
TEST(Scrape, EverySeriesAsBefore) {
  auto c = std::make_unique<Counters>();
  std::uint64_t v = 1;
  Counters::Add(c->accepted, 11);
  Counters::Add(c->open, 12);
  Counters::Add(c->parked, 13);
  Counters::Add(c->holdingTask, 14);
  Counters::Add(c->buffersLent, 15);
  for (auto& x : c->closes)
    Counters::Add(x, v++);
  for (auto& x : c->deadlines)
    Counters::Add(x, v++);
  c->AddReply(200);
  c->AddReply(200);
  c->AddReply(307);
  c->AddReply(999);
  c->AddDirectReply(400);
  c->AddDirectReply(431);
  Counters::Add(c->bytesRead, 1234);
  Counters::Add(c->bytesWritten, 5678);
  for (std::uint64_t ns : {50'000ull, 100'000ull, 100'001ull, 3'000'000ull, 20'000'000'000ull})
    c->AddReplyTime(ns);
  for (auto& x : c->acceptErrors)
    Counters::Add(x, v++);
  lib::http::CounterTotals t;
  t.AddFrom(*c);
  t.AddFrom(*c);
  lib::os::ProcessFigures p;
  p.cpuTime = std::chrono::milliseconds(1500);
  p.residentBytes = 4096;
  p.openDescriptors = 7;
  p.maxDescriptors = 1024;
  p.startTime = std::chrono::seconds(1765900000) + std::chrono::milliseconds(250);
  std::ifstream golden(SCRAPE_GOLDEN, std::ios::binary);
  ASSERT_TRUE(golden) << SCRAPE_GOLDEN;
  const std::string want((std::istreambuf_iterator<char>(golden)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(Scrape(t, {.workers = 2, .headMemoryBudget = 67108864}, p, {"1.2.3", "abc"}), want);
}

}  // namespace
}  // namespace metrics
