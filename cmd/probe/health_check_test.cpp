/*
 * Runs CheckHealth against real loopback sockets and compares the verdict and the exact problem
 * text. Where a reply is needed, a peer thread accepts one connection, reads the request head and
 * plays the server while the test thread makes the call. The tests join that thread before they
 * look at what it captured and before the listening socket goes out of scope. The refused and
 * silent cases need no peer, as the kernel alone produces them.
 */
#include "cmd/probe/health_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_names.h"

namespace probe {
namespace {

using std::chrono::milliseconds;

// A socket on 127.0.0.1 at a port the system chose; listening when asked, else it only holds
// the port, and connections to it are refused.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero here, so bind picks a free one; getsockname must come
    // after it to learn which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (listening && ::listen(fd, 1) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot open a loopback socket";
    }
    port = std::to_string(ntohs(a.sin_port));
  }
  ~LoopbackSocket() { ::close(fd); }

  int fd = -1;
  std::string port;
};

// Accepts one connection, waiting at most a few seconds; -1 when none came.
int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  // The bounded wait lets the peer thread end, and its join return, even if the client never
  // connects.
  if (::poll(&p, 1, 3000) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

// Reads a request head from fd: what came before the empty line, or what came until the close.
std::string readHead(int fd) {
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

TEST(HealthCheckTest, JudgesTheServersStatusLine) {
  // Two rows sit on limits: in "HTTP/1.1 2000 OK" characters 9 to 11 read "200", and only the "0"
  // at index 12, where a space must stand, rejects it; 300 bytes without a line end pass the
  // client's limit of 256.
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // the reply, sent piece by piece with a pause between
    bool healthy;
    const char* problem;
  } rows[] = {
      {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, ""},
      {"HTTP/1.0 200", {"HTTP/1.0 200 OK\r\n\r\n"}, true, ""},
      {"status line in pieces", {"HTTP/1.1 2", "00 OK", "\r\n\r\n"}, true, ""},
      {"503",
       {"HTTP/1.1 503 Service Unavailable\r\n\r\n"},
       false,
       "HTTP/1.1 503 Service Unavailable"},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {"2000 is not 200", {"HTTP/1.1 2000 OK\r\n\r\n"}, false, "HTTP/1.1 2000 OK"},
      {"not HTTP", {"SSH-2.0-other\r\n"}, false, "not an HTTP reply: SSH-2.0-other"},
      {"closed at once", {}, false, "connection closed before the status line"},
      {"endless status line", {std::string(300, 'H')}, false, "status line too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackSocket server(true);
    std::string head;
    std::thread peer([&] {
      const int c = acceptOne(server.fd);
      if (c < 0) return;
      // Read the request before closing: a TCP close with unread input can reset the connection
      // and cost the client the reply.
      head = readHead(c);
      for (std::size_t i = 0; i < row.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(milliseconds(20));
        ::send(c, row.pieces[i].data(), row.pieces[i].size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
    const HealthResult result = CheckHealth("127.0.0.1", server.port, milliseconds(2000));
    // The join also orders the peer's write to head before the comparison below.
    peer.join();
    EXPECT_EQ(head, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(result.healthy, row.healthy);
    EXPECT_EQ(result.problem, row.problem);
  }
}

TEST(HealthCheckTest, RefusedConnectionIsUnhealthy) {
  LoopbackSocket closedPort(false);
  const HealthResult result = CheckHealth("127.0.0.1", closedPort.port, milliseconds(2000));
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.problem, "connect: Connection refused");
}

TEST(HealthCheckTest, SilentServerTimesOutOnTime) {
  LoopbackSocket server(true);  // the connection completes in the backlog; no one answers
  const auto start = std::chrono::steady_clock::now();
  const HealthResult result = CheckHealth("127.0.0.1", server.port, milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.healthy);
  // The request fits in the kernel's send buffer although nobody accepts, so the time runs out in
  // the read.
  EXPECT_EQ(result.problem, "read: Connection timed out");
  // The client rounds each remaining wait up to a whole millisecond and gives up only once its
  // deadline has passed, so it cannot return early.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(HealthCheckTest, NamesAreResolved) {
  if (!support::LocalhostResolves()) GTEST_SKIP() << support::kNoLocalhost;
  LoopbackSocket server(true);
  std::thread peer([&] {
    const int c = acceptOne(server.fd);
    if (c < 0) return;
    readHead(c);
    ::send(c, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
    ::close(c);
  });
  const HealthResult result = CheckHealth("localhost", server.port, milliseconds(2000));
  peer.join();
  EXPECT_TRUE(result.healthy) << result.problem;
}

}  // namespace
}  // namespace probe
