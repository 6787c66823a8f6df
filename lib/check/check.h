// The project's check of what the code promises (an invariant: which thread may touch what,
// which phase may follow which, one wait per socket, ...). In builds with SERVICE_CHECKS (debug,
// sanitizer and fuzz builds, and the test presets) a check that fails names itself and where,
// and ends the process at once; in the others, the shipped ones included, it is gone, condition
// and all. Only for promises of the code itself: nothing a client, the network or the system
// does may make one fail.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lib::check {

// The build checks its invariants.
#ifdef SERVICE_CHECKS
inline constexpr bool kOn = true;
#else
inline constexpr bool kOn = false;
#endif

[[noreturn]] inline void Failed(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lib::check

// SERVICE_CHECK(condition, "what must hold"): the condition is not even evaluated when checks
// are off.
#ifdef SERVICE_CHECKS
#define SERVICE_CHECK(condition, what) \
  ((condition) ? static_cast<void>(0) : ::lib::check::Failed(what, __FILE__, __LINE__))
#else
#define SERVICE_CHECK(condition, what) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
