/*
 * Returns a fixed line, ending in a newline, as the trace.
 */
#include "lib/os/failure_trace.h"

namespace lib::os {

std::string FailureTrace() {
  return "(no trace on this platform)\n";
}

}  // namespace lib::os
