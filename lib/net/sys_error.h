// The operating system's own text for a socket error.
#pragma once

#include <string>

#include "lib/outcome/outcome.h"

namespace lib::net {

// The system's message for the error code err (errno on POSIX; a Win32 or Winsock code on
// Windows), on one line.
std::string SystemErrorText(int err);

// A failed system call as an outcome: kSystem, the code, and the system's text for it.
inline Outcome SystemFailure(int err) {
  return Outcome::System(err, SystemErrorText(err));
}

}  // namespace lib::net
