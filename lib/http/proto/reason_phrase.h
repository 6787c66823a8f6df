// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace lib::http {

// The reason phrase of code ("OK" for 200), or an empty view for an unknown code.
std::string_view ReasonPhrase(int code);

}  // namespace lib::http
