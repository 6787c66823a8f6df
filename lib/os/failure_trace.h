// The trace of the running task for the log line of a failed handler.
#pragma once

#include <string>

namespace lib::os {

// Most bytes of trace a log line carries.
inline constexpr std::size_t kMaxFailureTraceBytes = 64 << 10;

// The call stack of the calling thread, one frame a line, cut to kMaxFailureTraceBytes.
std::string FailureTrace();

}  // namespace lib::os
