/*
 * Classifies and scans the bytes of HTTP field text, using 256-entry tables built at compile time.
 * IsToken and IsTokenChar read one table, while SchemeLength has its own. HasToken cuts a list
 * into pieces without copying and hands each to EqualIgnoringCase, which folds ASCII letters
 * through lower. No state is kept between calls.
 */
#include "lib/http/proto/token.h"

#include <array>
#include <limits>

namespace lib::http {
namespace {

constexpr std::array<bool, 256> kTokenTable = AlnumTable("!#$%&'*+-.^_`|~");

constexpr unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

}  // namespace

std::size_t SchemeLength(std::string_view s) {
  constexpr std::array<bool, 256> kSchemeTable = AlnumTable("+-.");
  const bool letter = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  if (!letter) return 0;
  std::size_t i = 1;
  while (i < s.size() && kSchemeTable[static_cast<unsigned char>(s[i])])
    ++i;
  return i;
}

bool ParseLength(std::string_view s, std::int64_t& n) {
  if (s.empty()) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // The check comes before the multiplication because signed overflow is undefined. With v at
    // 922337203685477580, d = 7 gives that same limit and passes, while d = 8 gives
    // 922337203685477579 and is refused.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  n = v;
  return true;
}

bool IsTokenChar(unsigned char c) {
  return kTokenTable[c];
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenTable[c]) return false;
  }
  return true;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    char c = list[i];
    if (c == ' ' || c == ',' || c == '\t') {
      ++i;
      continue;
    }
    std::size_t end = list.find_first_of(" ,\t", i);
    if (end == std::string_view::npos) end = list.size();
    if (EqualIgnoringCase(list.substr(i, end - i), token)) return true;
    i = end;
  }
  return false;
}

void CanonicalizeInPlace(char* name, std::size_t size) {
  bool upper = true;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (upper && c >= 'a' && c <= 'z') {
      c -= 32;
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c += 32;
    }
    name[i] = static_cast<char>(c);
    // Set from the byte just written, so doubled hyphens keep the flag up: "x-my--name" becomes
    // "X-My--Name".
    upper = c == '-';
  }
}

}  // namespace lib::http
