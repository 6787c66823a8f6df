// The operating system's own text for a socket error.
#pragma once

#include <string>

namespace lib::net {

// The system's message for the error code err (errno on POSIX; a Win32 or Winsock code on
// Windows), on one line.
std::string SystemErrorText(int err);

}  // namespace lib::net
