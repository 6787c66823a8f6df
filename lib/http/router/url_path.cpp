#include "lib/http/router/url_path.h"

#include <array>

#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

constexpr bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and the given punctuation.
constexpr std::array<bool, 256> makeTable(std::string_view punctuation) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = isAlnum(static_cast<char>(c));
  for (char c : punctuation)
    t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes a received path may hold outside escapes and still be used as it came: RFC 3986
// pchar, "/", and "[" "]".
constexpr std::array<bool, 256> kReceivedAsIs = makeTable("-._~!$&'()*+,;=:[]/@");
// Bytes kept when a path is encoded afresh; every other byte is escaped.
constexpr std::array<bool, 256> kEncodeKeeps = makeTable("@-._~$&+,/:;=");

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isEscapeAt(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!isEscapeAt(s, i)) return false;
    i += 2;
  }
  return true;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i;
}

}  // namespace

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  std::string_view path = target;
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    path = target.substr(0, question);
    parts.rawQuery = target.substr(question + 1);
  }
  if (!path.empty() && path[0] == '/') {
    parts.path = path;
    return parts;
  }
  const std::size_t scheme = schemeLength(path);
  if (scheme > 0 && path.substr(scheme, 3) == "://") {
    // Absolute form: the authority runs to the next "/"; the host takes no part in routing.
    const std::size_t slash = path.find('/', scheme + 3);
    if (slash != std::string_view::npos) parts.path = path.substr(slash);
  }
  return parts;
}

bool IsValidEncodedPath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (!isEscapeAt(path, i)) return false;
      i += 2;
    } else if (!kReceivedAsIs[static_cast<unsigned char>(path[i])]) {
      return false;
    }
  }
  return true;
}

std::string_view EncodedPath(std::string_view path, std::string& scratch) {
  if (IsValidEncodedPath(path)) return path;
  scratch.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (isEscapeAt(path, i)) {
      c = static_cast<unsigned char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    }
    if (kEncodeKeeps[c]) {
      scratch.push_back(static_cast<char>(c));
    } else {
      scratch.push_back('%');
      scratch.push_back(kUpperHex[c >> 4]);
      scratch.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return scratch;
}

bool SegmentEquals(std::string_view segment, std::string_view decoded) {
  if (!escapesValid(segment)) return segment == decoded;
  std::size_t j = 0;
  for (std::size_t i = 0; i < segment.size(); ++i, ++j) {
    char c = segment[i];
    if (c == '%') {
      c = static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
      i += 2;
    }
    if (j == decoded.size() || decoded[j] != c) return false;
  }
  return j == decoded.size();
}

std::string DecodeSegment(std::string_view segment) {
  if (!escapesValid(segment)) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      c = static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
      i += 2;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace lib::http
