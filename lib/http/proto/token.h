// Character classes, token lists and the small parsers of field values of HTTP/1.1 (RFC 9110,
// section 5.6).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lib::http {

// A byte-class table: letters, digits and the bytes of extra are in the class.
constexpr std::array<bool, 256> AlnumTable(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (char c : extra)
    t[static_cast<unsigned char>(c)] = true;
  return t;
}

// The value of the hexadecimal digit c, or -1 when c is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the RFC 3986 scheme at the front of s (a letter, then letters, digits, "+", "-"
// or "."), without the colon that must follow it; 0 when s does not begin with one.
std::size_t SchemeLength(std::string_view s);

// s without the optional white space (spaces and tabs) around it (RFC 9110, 5.6.3). The result
// is a view into s; when s is all white space, the empty view at its end.
inline std::string_view TrimOws(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}
// s without the spaces, tabs, CR and LF around it, in the same way.
inline std::string_view TrimWhitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Parses a Content-Length: a decimal number of at most 63 bits, digits only (RFC 9110, 8.6).
// False, with n unchanged, for anything else.
bool ParseLength(std::string_view s, std::int64_t& n);

// Reports whether c is a tchar: the characters a token (method, field name) may hold.
bool IsTokenChar(unsigned char c);

// Reports whether s is a non-empty token.
bool IsToken(std::string_view s);

// Reports whether the comma-, space- or tab-separated list holds token, ASCII case ignored.
bool HasToken(std::string_view list, std::string_view token);

// Compares two texts ASCII case-insensitively.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// Rewrites a header name in place into canonical form ("content-type" -> "Content-Type"):
// the first letter and every letter after a hyphen upper case, the others lower case.
// The caller must have checked that the name is a token.
void CanonicalizeInPlace(char* name, std::size_t size);

}  // namespace lib::http
