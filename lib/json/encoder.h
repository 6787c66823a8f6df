// The JSON text of the service's bodies: objects of text members, compact, keys in byte order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lib::json {

// Objects with at most this many members are sorted in a stack array; larger ones use the heap.
inline constexpr std::size_t kStackSortMembers = 16;

// One member of a map from text to text. The views must stay valid during the call.
struct Member {
  std::string_view key;
  std::string_view value;
};

// Appends the object {"key":"value",...} of members to out, sorted by byte-wise key comparison
// (a key that is a prefix of another comes first), with no whitespace, every key and value
// escaped as AppendString does. Allocates nothing beyond growing out for up to
// kStackSortMembers members. Members with equal keys keep their given order.
void AppendObject(std::string& out, std::span<const Member> members);

// Appends null: the text of a map that does not exist.
void AppendNull(std::string& out);

// Appends s as one JSON string in quotation marks. Quotation mark, backslash and controls are
// escaped; so are <, > and & (\u003c, \u003e, \u0026) and U+2028, U+2029, so the text is safe
// inside HTML and JavaScript. Each byte not part of a valid UTF-8 sequence becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

}  // namespace lib::json
