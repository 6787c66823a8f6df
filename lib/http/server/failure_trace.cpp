/*
 * Renders the calling thread's stack as text, one frame a line, cut to kMaxFailureTraceBytes;
 * without glibc a fixed line stands in for it.
 */
#include "lib/http/server/failure_trace.h"

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

#include <cstdlib>

namespace lib::http {

std::string FailureTrace() {
  std::string trace;
#if defined(__GLIBC__)
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && trace.size() < kMaxFailureTraceBytes; ++i) {
    trace.append(names != nullptr ? names[i] : "?").push_back('\n');
  }
  // The strings share one block with the array, so this single free releases them all; null is
  // fine too.
  std::free(names);
#else
  trace = "(no trace on this platform)\n";
#endif
  // The loop checks the size before each append, so the last frame may overshoot.
  if (trace.size() > kMaxFailureTraceBytes) trace.resize(kMaxFailureTraceBytes);
  return trace;
}

}  // namespace lib::http
