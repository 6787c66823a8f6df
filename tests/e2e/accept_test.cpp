// The server and its limit on open descriptors: it raises the soft limit to the hard one at
// start, and when it runs out, the accept loop logs, backs off and recovers.
// Both start the server under a POSIX resource limit (through prlimit), so they sit in a binary
// of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Descriptors the server may hold: enough to start and serve a few connections, few enough
// that the test exhausts them quickly.
constexpr int kServerDescriptors = 32;
constexpr int kClients = 48;

// CPU time the process has used so far (user and system), from /proc; negative if unknown.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(AcceptTest, TooManyOpenFilesBacksOffAndRecovers) {
  // The server raises its soft limit to the hard one at start, so both are set low.
  const std::string limit = std::to_string(kServerDescriptors);
  std::string why;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::StartOnLoopback(&why, {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
  ASSERT_NE(server, nullptr) << why;

  std::vector<Conn> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Conn::Dial(server->Port()));
    ASSERT_TRUE(clients.back().Ok()) << "connect: " << std::strerror(clients.back().Error());
  }
  ASSERT_TRUE(server->WaitForStderr("retrying in 10ms", milliseconds(5000)))
      << server->StderrText();

  // Backing off, with connections still pending, the server waits: a loop that went on
  // hearing of the pending connections would spend the whole second.
  ASSERT_TRUE(server->WaitForStderr("retrying in 160ms", milliseconds(5000)))
      << server->StderrText();
  const double before = cpuSeconds(server->Pid());
  std::this_thread::sleep_for(milliseconds(1000));
  const double spent = cpuSeconds(server->Pid()) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(spent, 0.3) << "CPU seconds spent in one second of backing off";

  // The delays double from 5 ms, each with the accept failure's text.
  const std::regex line(
      "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp "
      "127\\.0\\.0\\.1:\\d+: accept: .+; retrying in (\\d+ms|1s)$");
  std::vector<std::string> delays;
  for (const std::string& l : server->StderrLines()) {
    if (l.find("Accept error") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    delays.push_back(m[1]);
  }
  // A connection that closes meanwhile frees a descriptor, a later accept succeeds and the
  // delay starts again at 5 ms; otherwise each delay doubles the one before.
  ASSERT_GE(delays.size(), 2u);
  const std::vector<std::string> sequence = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s"};
  std::size_t step = 0;
  for (const std::string& d : delays) {
    if (d == "5ms") {
      step = 0;
    } else {
      step = std::min(step + 1, sequence.size() - 1);
    }
    EXPECT_EQ(d, sequence[step]);
  }

  // Once descriptors are free again, connections are accepted and served.
  clients.clear();
  Conn conn = Conn::Dial(server->Port());
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(kHealthRequest));
  EXPECT_EQ(MaskDates(conn.Read(kHealth.size(), milliseconds(5000)).data), kHealth);
  EXPECT_TRUE(server->Running());
}

// The soft limit on open descriptors, as /proc shows it for pid.
std::string softDescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

TEST(DescriptorLimitTest, RaisedToTheHardLimitAtStart) {
  std::string why;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::StartOnLoopback(&why, {"prlimit", "--nofile=256:4096", "--"});
  ASSERT_NE(server, nullptr) << why;
  EXPECT_EQ(softDescriptorLimit(server->Pid()), "4096");
}

}  // namespace
}  // namespace e2e
