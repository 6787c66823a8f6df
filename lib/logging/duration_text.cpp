#include "lib/logging/duration_text.h"

#include <cstdint>
#include <cstring>

namespace lib::logging {
namespace {

// Writes the fraction digits of v / 10^prec just before end, dropping trailing zeros and the
// point itself when the fraction is zero. Returns the new start and leaves the whole part in v.
char* putFraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

// Writes v in decimal just before end and returns the new start.
char* putInteger(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

std::size_t FormatDurationTo(std::chrono::nanoseconds d, char* out) {
  char buf[kDurationTextMaxBytes];
  char* const end = buf + sizeof buf;
  char* p = end;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negating through unsigned keeps the most negative count defined.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) {
      std::memcpy(out, "0s", 2);
      return 2;
    }
    *--p = 's';
    int prec = 0;
    if (u < 1'000) {
      *--p = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--p = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      *--p = '\xc2';
    } else {
      prec = 6;
      *--p = 'm';
    }
    p = putFraction(p, u, prec);
    p = putInteger(p, u);
  } else {
    *--p = 's';
    p = putFraction(p, u, 9);
    p = putInteger(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = putInteger(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = putInteger(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  const auto size = static_cast<std::size_t>(end - p);
  std::memcpy(out, p, size);
  return size;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[kDurationTextMaxBytes];
  return std::string(buf, FormatDurationTo(d, buf));
}

}  // namespace lib::logging
