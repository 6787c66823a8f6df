// Bytes a buffer has given up, made loud: in builds with checks on (SERVICE_CHECKS) they are
// overwritten with a poison pattern before the buffer hands them out again, and under
// AddressSanitizer they may not be read at all while nobody owns them. A view that outlived its
// bytes then reads garbage, or stops the test at once, instead of reading what came next.
// Nothing of this is left in other builds.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib/check/check.h"

#if defined(__SANITIZE_ADDRESS__)
#define SERVICE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SERVICE_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef SERVICE_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace lib::http {

inline constexpr bool kPoisonGivenUpBytes = check::kOn;

// Not a token character, not white space, not a line end: nothing a request can be made of.
inline constexpr unsigned char kPoisonByte = 0xA5;

// Forbids reading or writing n bytes at p (under AddressSanitizer; else nothing).
inline void ForbidBytes([[maybe_unused]] const char* p, [[maybe_unused]] std::size_t n) {
#ifdef SERVICE_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

// Allows n bytes at p again, as before they are read into.
inline void AllowBytes([[maybe_unused]] const char* p, [[maybe_unused]] std::size_t n) {
#ifdef SERVICE_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// n bytes at p that held data nobody may read any more (some may be given up already):
// poisoned, then forbidden.
inline void GiveUpBytes(char* p, std::size_t n) {
  if (n == 0) return;
  if constexpr (kPoisonGivenUpBytes) {
    AllowBytes(p, n);
    std::memset(p, kPoisonByte, n);
  }
  ForbidBytes(p, n);
}

}  // namespace lib::http
