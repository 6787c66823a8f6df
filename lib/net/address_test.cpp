#include "lib/net/address.h"

#include <gtest/gtest.h>

namespace lib::net {
namespace {

TEST(SplitAddressTest, Table) {
  struct Row {
    const char* addr;
    const char* host;  // null when the split fails
    const char* port;
    const char* error;
  } rows[] = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:9090", "127.0.0.1", "9090", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"localhost:", "localhost", "", ""},
      {":", "", "", ""},
      {"9090", nullptr, nullptr, "address 9090: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", nullptr, nullptr, "address [::1]:80:81: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", nullptr, nullptr, "address [a]:8]0: unexpected ']' in address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    const Result<AddressParts> hp = SplitAddress(row.addr);
    ASSERT_EQ(hp.Ok(), row.host != nullptr);
    if (hp.Ok()) {
      EXPECT_EQ(hp->host, row.host);
      EXPECT_EQ(hp->port, row.port);
    } else {
      EXPECT_EQ(hp.outcome().Kind(), Failure::kBadAddress);
      EXPECT_EQ(hp.outcome().Text(), row.error);
    }
  }
}

TEST(ParsePortTest, Table) {
  struct Row {
    const char* text;
    bool numeric;
    int port;
    const char* error;
  } rows[] = {
      {"", true, 0, ""},
      {"0", true, 0, ""},
      {"8080", true, 8080, ""},
      {"65535", true, 65535, ""},
      {"+80", true, 80, ""},
      {"65536", true, -1, "address 65536: invalid port"},
      {"99999", true, -1, "address 99999: invalid port"},
      {"99999999999999999999", true, -1, "address 99999999999999999999: invalid port"},
      {"-1", true, -1, "address -1: invalid port"},
      {"http", false, 0, ""},
      {"80a", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Result<std::optional<int>> port = ParsePort(row.text);
    if (*row.error != '\0') {
      ASSERT_FALSE(port.Ok());
      EXPECT_EQ(port.outcome().Kind(), Failure::kBadAddress);
      EXPECT_EQ(port.outcome().Text(), row.error);
      continue;
    }
    ASSERT_TRUE(port.Ok());
    EXPECT_EQ(port->has_value(), row.numeric);
    if (row.numeric) {
      EXPECT_EQ(**port, row.port);
    }
  }
}

TEST(JoinAddressTest, BracketsOnlyForIPv6) {
  EXPECT_EQ(JoinAddress("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(JoinAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinAddress("localhost", 0), "localhost:0");
  EXPECT_EQ(JoinAddress("", 8080), ":8080");
}

}  // namespace
}  // namespace lib::net
