// The compact text form of a time span, as log operands print it: 1.5s, 640ms, 2m0s, 1h0m0s.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace lib::logging {

// Room for the longest duration text: "-2562047h47m16.854775808s" is 25 bytes.
inline constexpr std::size_t kDurationTextMaxBytes = 32;

// Writes the text of d to out and returns its length; out must have room for
// kDurationTextMaxBytes bytes. Spans of a second or more use h, m and s; shorter ones ms, µs or
// ns; fractions are written without trailing zeros, and zero is "0s".
std::size_t FormatDurationTo(std::chrono::nanoseconds d, char* out);

// Returns the text of d, as FormatDurationTo writes it.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lib::logging
