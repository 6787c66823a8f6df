// The accept errors of Winsock, as the accept loop takes them.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <string>

#include "lib/net/socket.h"

namespace lib::net {
namespace {

struct Row {
  int code;
  const char* name;
  AcceptFailure want;
};

TEST(ClassifyAcceptErrorTest, OnlyAFailureOfTheListenerEndsServing) {
  const Row rows[] = {
      {WSAECONNRESET, "WSAECONNRESET", AcceptFailure::kSkip},
      {WSAECONNABORTED, "WSAECONNABORTED", AcceptFailure::kSkip},
      {WSAEMFILE, "WSAEMFILE", AcceptFailure::kTemporary},
      {WSAENOBUFS, "WSAENOBUFS", AcceptFailure::kTemporary},
      {WSA_NOT_ENOUGH_MEMORY, "WSA_NOT_ENOUGH_MEMORY", AcceptFailure::kTemporary},
      {WSAEWOULDBLOCK, "WSAEWOULDBLOCK", AcceptFailure::kTemporary},
      {WSAENOTSOCK, "WSAENOTSOCK", AcceptFailure::kFatal},
      {WSAEINVAL, "WSAEINVAL", AcceptFailure::kFatal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClassifyAcceptError(row.code), row.want);
  }
}

}  // namespace
}  // namespace lib::net
