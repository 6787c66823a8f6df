// The Date field's text: IMF-fixdate (RFC 9110, section 5.6.7), always 29 characters.
#pragma once

#include <ctime>
#include <string_view>

namespace lib::http {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes t (seconds since the Unix epoch) as "Sun, 06 Nov 1994 08:49:37 GMT" into out.
void FormatHttpDate(std::time_t t, char (&out)[kHttpDateLength]);

// The current time as IMF-fixdate, formatted at most once per second per thread. The view
// stays valid until the same thread calls again.
std::string_view CurrentHttpDate();

}  // namespace lib::http
