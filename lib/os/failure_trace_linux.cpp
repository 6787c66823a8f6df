/*
 * Walks up to 64 frames and writes one symbol line for each.
 */
#include <execinfo.h>

#include <cstdlib>

#include "lib/os/failure_trace.h"

namespace lib::os {

std::string FailureTrace() {
  std::string trace;
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && trace.size() < kMaxFailureTraceBytes; ++i) {
    trace.append(names != nullptr ? names[i] : "?").push_back('\n');
  }
  // The names share one malloc block, so one free releases them all; null is fine.
  std::free(names);
  if (trace.size() > kMaxFailureTraceBytes) trace.resize(kMaxFailureTraceBytes);
  return trace;
}

}  // namespace lib::os
