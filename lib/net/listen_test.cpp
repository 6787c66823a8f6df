/*
 * Opens real listeners through OpenListener and checks both outcomes: the exact error text for an
 * address that cannot be used, and a bound port for one that can. The successful cases ask for
 * port 0 or none, so they need no fixed port, and boundPort reads back what the system chose. A
 * successful open hands the test a socket, which it closes itself.
 */
#include "lib/net/listen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/net/socket_api.h"
#include "lib/net/sys_error.h"
#include "tests/support/host_names.h"

namespace lib::net {
namespace {

// The system fills in the family along with the address, and that picks the field to read. If
// getsockname fails, the zeroed storage gives 0, which the callers' check for a port above 0
// catches.
int boundPort(NativeSocket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(ListenTest, AddressErrorsCarryTheListenPrefix) {
  // Texts are compared whole: "9090" is quoted entire, but ":99999", above the highest port 65535,
  // is quoted as 99999 alone.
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
    const Result<Listener> l = OpenListener(row.addr);
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.outcome().Text(), row.error);
  }
}

TEST(ListenTest, PortZeroPicksAFreePortOnLoopbackAndWildcard) {
  // The last address leaves the port empty, which must work like 0.
  for (const char* addr : {"127.0.0.1:0", ":0", ":"}) {
    SCOPED_TRACE(addr);
    const Result<Listener> l = OpenListener(addr);
    ASSERT_TRUE(l.Ok()) << l.outcome().Text();
    EXPECT_GT(boundPort(l->fd), 0);
    CloseSocket(l->fd);
  }
}

TEST(ListenTest, ANameIsResolved) {
  if (!support::LocalhostResolves()) GTEST_SKIP() << support::kNoLocalhost;
  const Result<Listener> l = OpenListener("localhost:0");
  ASSERT_TRUE(l.Ok()) << l.outcome().Text();
  EXPECT_GT(boundPort(l->fd), 0);
  CloseSocket(l->fd);
}

TEST(ListenTest, BindFailureNamesTheResolvedAddressAndTheSystemText) {
  // Stays open until the end, as the second bind fails only while this listener holds the port.
  const Result<Listener> first = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(first.Ok()) << first.outcome().Text();
  const std::string port = std::to_string(boundPort(first->fd));
  const Result<Listener> second = OpenListener("127.0.0.1:" + port);
  ASSERT_FALSE(second.Ok());
  EXPECT_EQ(second.outcome().Kind(), Failure::kListen);
  EXPECT_EQ(second.outcome().SystemCode(), kAddressInUse);
  EXPECT_EQ(second.outcome().Text(),
            "listen tcp 127.0.0.1:" + port + ": bind: " + SystemErrorText(kAddressInUse));
  CloseSocket(first->fd);
}

TEST(SystemErrorTextTest, TheSystemsOwnWordsOnOneLine) {
  const std::string text = SystemErrorText(kConnectionRefused);
  EXPECT_NE(text, "error " + std::to_string(kConnectionRefused));
  // Without its first letter the phrase matches either case of "connection".
  EXPECT_NE(text.find("onnection refused"), std::string::npos) << text;
  // Windows ends its messages with CR LF; a log line must not carry them.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace lib::net
