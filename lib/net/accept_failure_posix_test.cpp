// The accept errors of POSIX (errno), as the accept loop takes them.
#include <gtest/gtest.h>

#include <cerrno>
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
      // A pending connection that failed before it was accepted: skip it.
      {ECONNABORTED, "ECONNABORTED", AcceptFailure::kSkip},
      {EPROTO, "EPROTO", AcceptFailure::kSkip},
      {EPERM, "EPERM", AcceptFailure::kSkip},
      {ENETDOWN, "ENETDOWN", AcceptFailure::kSkip},
      {ENOPROTOOPT, "ENOPROTOOPT", AcceptFailure::kSkip},
      {EHOSTDOWN, "EHOSTDOWN", AcceptFailure::kSkip},
      {EHOSTUNREACH, "EHOSTUNREACH", AcceptFailure::kSkip},
      {EOPNOTSUPP, "EOPNOTSUPP", AcceptFailure::kSkip},
      {ENETUNREACH, "ENETUNREACH", AcceptFailure::kSkip},
      {ENONET, "ENONET", AcceptFailure::kSkip},
      // Shortages and interruptions that pass: back off and retry.
      {EMFILE, "EMFILE", AcceptFailure::kTemporary},
      {ENFILE, "ENFILE", AcceptFailure::kTemporary},
      {ENOBUFS, "ENOBUFS", AcceptFailure::kTemporary},
      {ENOMEM, "ENOMEM", AcceptFailure::kTemporary},
      {EINTR, "EINTR", AcceptFailure::kTemporary},
      {EAGAIN, "EAGAIN", AcceptFailure::kTemporary},
      {ETIMEDOUT, "ETIMEDOUT", AcceptFailure::kTemporary},
      // The listening socket itself is broken.
      {EBADF, "EBADF", AcceptFailure::kFatal},
      {EINVAL, "EINVAL", AcceptFailure::kFatal},
      {ENOTSOCK, "ENOTSOCK", AcceptFailure::kFatal},
      {EFAULT, "EFAULT", AcceptFailure::kFatal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClassifyAcceptError(row.code), row.want);
  }
}

}  // namespace
}  // namespace lib::net
