// The operating system's own text for a socket error.
#pragma once

#include <string>

namespace lib::net {

// The system's message for the error number err (errno on POSIX).
std::string SystemErrorText(int err);

}  // namespace lib::net
