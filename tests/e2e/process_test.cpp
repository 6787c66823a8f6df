// The process as an operator sees it: ADDR forms, the log lines, the fatal path and its exit
// status. No signals here, so this binary also suits platforms without POSIX signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"
#include "tests/support/host_names.h"

namespace e2e {
namespace {

void expectLogLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    EXPECT_TRUE(IsLogLine(line)) << "not a log line: " << line;
}

// Starts the server on addr, expects "listening on" and one fatal line, then exit status 1;
// returns the fatal line's message ("" when the run was not as expected).
std::string fatalMessage(const std::string& addr) {
  ServerProcess server(addr);
  EXPECT_TRUE(server.Spawned()) << server.SpawnError();
  std::optional<ExitStatus> status = server.WaitExit(kReadTimeout);
  if (!status.has_value()) {
    ADD_FAILURE() << "still running; stderr:\n" << server.StderrText();
    return "";
  }
  EXPECT_TRUE(status->exited && status->code == 1) << Describe(*status);
  std::vector<std::string> lines = server.StderrLines();
  expectLogLines(lines);
  if (lines.size() != 2u) {
    ADD_FAILURE() << "expected two lines:\n" << server.StderrText();
    return "";
  }
  EXPECT_EQ(LogMessage(lines[0]), "listening on " + addr);
  return LogMessage(lines[1]);
}

// Sends GET /health to host:port and expects the exact health reply.
void expectHealthAt(uint16_t port, const std::string& host) {
  SCOPED_TRACE(host);
  Conn conn = Conn::Dial(port, host);
  ASSERT_TRUE(conn.Ok()) << "connect: " << std::strerror(conn.Error());
  ASSERT_TRUE(conn.Send(kHealthRequest));
  EXPECT_EQ(MaskDates(conn.Read(kHealth.size()).data), kHealth);
}

bool ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct FatalCase {
  const char* addr;
  const char* message;
};

TEST(ProcessTest, AddressThatCannotBeListenedOnIsFatal) {
  const FatalCase cases[] = {
      {"9090", "listen tcp: address 9090: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {"a:b:c", "listen tcp: address a:b:c: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ADDR=") + c.addr);
    EXPECT_EQ(fatalMessage(c.addr), c.message);
  }
}

// It takes no command-line arguments: with any, it listens nowhere, writes one usage line and
// exits with status 2 (1 means it could not listen).
TEST(ProcessTest, AnArgumentStartsNoServer) {
  const std::vector<std::vector<std::string>> rows = {
      {"--help"}, {"-h"}, {"serve", "--port=1"}, {"ADDR=127.0.0.1:1"}};
  for (const auto& args : rows) {
    SCOPED_TRACE("argument " + args.front());
    const uint16_t port = FreePort();
    ServerProcess server("127.0.0.1:" + std::to_string(port), {}, std::nullopt, args);
    ASSERT_TRUE(server.Spawned()) << server.SpawnError();
    const std::optional<ExitStatus> status = server.WaitExit(kStartTimeout);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exited && status->code == 2) << Describe(*status);
    std::vector<std::string> lines = server.StderrLines();
    expectLogLines(lines);
    ASSERT_EQ(lines.size(), 1u) << server.StderrText();
    EXPECT_TRUE(LogMessage(lines[0]).starts_with("usage: hello-service takes no arguments; "))
        << lines[0];
    EXPECT_NE(LogMessage(lines[0]).find("ADDR"), std::string::npos);
    Conn conn = Conn::Dial(port);
    EXPECT_FALSE(conn.Ok()) << "something listens on the port";
  }
}

TEST(ProcessTest, PortInUseIsFatal) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0) << "could not hold a port";
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  const std::string prefix = "listen tcp " + addr + ": bind: ";
  std::string fatal = fatalMessage(addr);
  ASSERT_TRUE(fatal.starts_with(prefix)) << fatal;
  EXPECT_GT(fatal.size(), prefix.size()) << "no system text after the prefix";
  RecordProperty("bind_failure_text", fatal.substr(prefix.size()));
}

struct Form {
  std::string host;                    // the host part of ADDR
  std::vector<std::string> reachable;  // addresses that must answer on the port
  std::vector<std::string> refused;    // addresses that must not
};

// Starts the server with ADDR of the form's host and a fresh port (so no remnant of an earlier
// run can stand in the way) and checks who it answers.
void expectListensAt(const Form& form) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const std::string addr = form.host + ":" + std::to_string(port);
  SCOPED_TRACE("ADDR=" + addr);
  ServerProcess server(addr);
  ASSERT_TRUE(server.Spawned()) << server.SpawnError();
  ASSERT_TRUE(server.WaitAccepting(port, kStartTimeout, form.reachable.front()))
      << server.StderrText();
  for (const auto& host : form.reachable)
    expectHealthAt(port, host);
  for (const auto& host : form.refused) {
    Conn conn = Conn::Dial(port, host);
    EXPECT_FALSE(conn.Ok()) << host << " accepted a connection";
  }
  std::vector<std::string> lines = server.StderrLines();
  expectLogLines(lines);
  ASSERT_EQ(lines.size(), 1u) << server.StderrText();
  EXPECT_EQ(LogMessage(lines[0]), "listening on " + addr);
  EXPECT_TRUE(server.Running());
}

TEST(ProcessTest, ListensOnTheAddressGiven) {
  std::vector<Form> forms = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
      {"", {"127.0.0.1", "127.0.0.2"}, {}},
  };
  if (ipv6LoopbackWorks()) forms.push_back({"[::1]", {"::1"}, {"127.0.0.1"}});
  for (const auto& form : forms)
    expectListensAt(form);
}

TEST(ProcessTest, ListensOnTheNameGiven) {
  if (!support::LocalhostResolves()) GTEST_SKIP() << support::kNoLocalhost;
  expectListensAt({"localhost", {"127.0.0.1"}, {}});
}

TEST(ProcessTest, PortZeroIsLoggedAsGiven) {
  ServerProcess server(":0");
  ASSERT_TRUE(server.Spawned()) << server.SpawnError();
  ASSERT_TRUE(server.WaitForStderr("listening on", kStartTimeout)) << server.StderrText();
  // It listens on a port the system chose, and the line still shows ":0". Under a launcher
  // (Wine) the socket is not the launched process's own to look up: there a listen failure is
  // given the time to show instead.
  if (std::getenv("SERVER_LAUNCHER") == nullptr) {
    const std::optional<uint16_t> port = server.WaitListeningPort(kStartTimeout);
    ASSERT_TRUE(port.has_value()) << server.StderrText();
    EXPECT_NE(*port, 0);
  } else {
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_TRUE(server.Running()) << server.StderrText();
  std::vector<std::string> lines = server.StderrLines();
  expectLogLines(lines);
  ASSERT_EQ(lines.size(), 1u) << server.StderrText();
  EXPECT_EQ(LogMessage(lines[0]), "listening on :0");
}

TEST(ProcessTest, UnsetOrEmptyAddrMeansPort8080) {
  // Port 8080 may be taken on a shared machine, so only the first line is certain.
  for (std::optional<std::string> addr :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(addr ? "ADDR empty" : "ADDR unset");
    ServerProcess server(addr);
    ASSERT_TRUE(server.Spawned()) << server.SpawnError();
    ASSERT_TRUE(server.WaitForStderr("\n", kStartTimeout)) << server.StderrText();
    std::vector<std::string> lines = server.StderrLines();
    expectLogLines(lines);
    EXPECT_EQ(LogMessage(lines.front()), "listening on :8080");
    if (lines.size() > 1) {
      EXPECT_TRUE(LogMessage(lines[1]).starts_with("listen tcp :8080: bind: ")) << lines[1];
    }
  }
}

}  // namespace
}  // namespace e2e
