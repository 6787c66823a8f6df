#include "lib/net/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace lib::net {
namespace {

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(ListenTest, AddressErrorsCarryTheListenPrefix) {
  struct Row {
    const char* addr;
    const char* error;
  } rows[] = {
      {"9090", "listen tcp: address 9090: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {":no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: unknown port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    Listener l = ListenTCP(row.addr);
    EXPECT_EQ(l.fd, -1);
    EXPECT_EQ(l.error, row.error);
  }
}

TEST(ListenTest, PortZeroPicksAFreePortOnLoopbackAndWildcard) {
  for (const char* addr : {"127.0.0.1:0", ":0", ":", "localhost:0"}) {
    SCOPED_TRACE(addr);
    Listener l = ListenTCP(addr);
    ASSERT_GE(l.fd, 0) << l.error;
    EXPECT_GT(boundPort(l.fd), 0);
    ::close(l.fd);
  }
}

TEST(ListenTest, BindFailureNamesTheResolvedAddressAndTheSystemText) {
  Listener first = ListenTCP("127.0.0.1:0");
  ASSERT_GE(first.fd, 0) << first.error;
  const std::string port = std::to_string(boundPort(first.fd));
  Listener second = ListenTCP("127.0.0.1:" + port);
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(second.error, "listen tcp 127.0.0.1:" + port + ": bind: " + std::strerror(EADDRINUSE));
  ::close(first.fd);
}

}  // namespace
}  // namespace lib::net
