// The server under a memory limit, as a container or a unit gives it one: clients that send long
// request heads on many connections must not take it past the limit, and the others are served
// meanwhile. The test makes a memory control group of its own, where the machine lets it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/exchange.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  out.close();
  return !out.fail();
}

// The value after `key` in a file of "key value" lines, or 0.
std::uint64_t field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string k;
  std::uint64_t v = 0;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

// A memory control group of the test's own, with a limit: cgroup v2 where the root hands the
// memory controller down, else v1's memory hierarchy. Removed when the processes in it are gone.
class MemoryGroup {
 public:
  static std::unique_ptr<MemoryGroup> Make(std::uint64_t limit, std::string* why) {
    const std::string name = "e2e-memory-" + std::to_string(getpid());
    const fs::path v2 = "/sys/fs/cgroup";
    std::error_code ec;
    if (readFile(v2 / "cgroup.subtree_control").find("memory") != std::string::npos) {
      auto g = std::unique_ptr<MemoryGroup>(new MemoryGroup(v2 / name, true));
      if (fs::create_directory(g->dir_, ec) && writeFile(g->dir_ / "memory.max", num(limit)) &&
          writeFile(g->dir_ / "memory.swap.max", "0"))
        return g;
    }
    const fs::path v1 = "/sys/fs/cgroup/memory";
    if (fs::exists(v1 / "memory.limit_in_bytes")) {
      auto g = std::unique_ptr<MemoryGroup>(new MemoryGroup(v1 / name, false));
      if (fs::create_directory(g->dir_, ec) &&
          writeFile(g->dir_ / "memory.limit_in_bytes", num(limit)))
        return g;
    }
    *why =
        "no memory control group can be made here (cgroup v2 with the memory controller, or "
        "v1's memory hierarchy, writable)";
    return nullptr;
  }

  ~MemoryGroup() {
    std::error_code ec;
    fs::remove(dir_, ec);
  }

  // The command words that start the rest of a command line inside the group.
  std::vector<std::string> Wrapper() const {
    return {"sh", "-c", "echo $$ > " + (dir_ / "cgroup.procs").string() + " && exec \"$@\"", "sh"};
  }

  // The most memory the group has held at once, bytes.
  std::uint64_t PeakBytes() const {
    return std::stoull("0" + readFile(dir_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes")));
  }
  // How often the kernel killed a process of the group for memory.
  std::uint64_t OomKills() const {
    return field(readFile(dir_ / (v2_ ? "memory.events" : "memory.oom_control")), "oom_kill");
  }

 private:
  MemoryGroup(fs::path dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  static std::string num(std::uint64_t n) { return std::to_string(n); }

  fs::path dir_;
  bool v2_;
};

TEST(MemoryTest, LongHeadsOnManyConnectionsStayWithinTheMemoryLimit) {
  constexpr std::uint64_t kLimit = 64 << 20;
  // Each head takes a mebibyte of buffer if the server lets it: together, more than twice the
  // limit.
  constexpr int kConns = 150;
  constexpr int kSenders = 10;
  const std::string head =
      "GET / HTTP/1.1\r\nHost: e2e\r\nX-Fill: " + std::string(1'000'000, 'a');  // no end

  std::string why;
  std::unique_ptr<MemoryGroup> group = MemoryGroup::Make(kLimit, &why);
  if (group == nullptr) GTEST_SKIP() << why;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartOnLoopback(&why, group->Wrapper());
  ASSERT_NE(server, nullptr) << why;

  std::vector<Conn> conns(kConns);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < kConns; i += kSenders) {
        conns[i] = Conn::Dial(server->Port());
        // A head refused for memory is answered and closed while it still comes: the send
        // then ends early.
        conns[i].SendUpTo(head, milliseconds(2000));
      }
    });
  }
  for (auto& t : senders)
    t.join();

  // The heads are held (or refused); a client with a small request is served as ever.
  Conn good = Connect(server->Port());
  ASSERT_TRUE(good.Send(GetRequest("/health")));
  EXPECT_EQ(MaskDates(good.Read(kHealth.size()).data), kHealth);

  EXPECT_TRUE(server->Running()) << server->StderrText();
  EXPECT_EQ(group->OomKills(), 0u);
  const std::uint64_t peak = group->PeakBytes();
  EXPECT_LT(peak, kLimit);
  RecordProperty("peak_bytes", std::to_string(peak));
  std::cout << "memory peak " << peak / 1024 << " KiB of a " << kLimit / 1024 << " KiB limit\n";

  conns.clear();
  ASSERT_TRUE(server->Signal(StopSignal()));
  const std::optional<ExitStatus> status = server->WaitExit(milliseconds(12000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
}

}  // namespace
}  // namespace e2e
