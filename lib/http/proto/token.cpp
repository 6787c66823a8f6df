#include "lib/http/proto/token.h"

#include <array>

namespace lib::http {
namespace {

constexpr std::array<bool, 256> kTokenTable = AlnumTable("!#$%&'*+-.^_`|~");

constexpr unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

}  // namespace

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
    upper = c == '-';
  }
}

}  // namespace lib::http
