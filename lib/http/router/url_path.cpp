#include "lib/http/router/url_path.h"

#include <array>

#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

// Bytes a received path may hold outside escapes and still be used as it came: RFC 3986
// pchar, "/", and "[" "]".
constexpr std::array<bool, 256> kReceivedAsIs = AlnumTable("-._~!$&'()*+,;=:[]/@");
// Bytes kept when a path is encoded afresh; every other byte is escaped.
constexpr std::array<bool, 256> kEncodeKeeps = AlnumTable("@-._~$&+,/:;=");

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isEscapeAt(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// The byte at s[i], or the one an escape there stands for; i moves to the escape's last digit.
// The caller must know the escape at i to be valid.
char decodedAt(std::string_view s, std::size_t& i) {
  if (s[i] != '%') return s[i];
  const char c = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
  i += 2;
  return c;
}

bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!isEscapeAt(s, i)) return false;
    i += 2;
  }
  return true;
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
  const std::size_t scheme = SchemeLength(path);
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
    const unsigned char c =
        static_cast<unsigned char>(isEscapeAt(path, i) ? decodedAt(path, i) : path[i]);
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
  // Most segments hold no escape: compared as they are, in one pass.
  std::size_t same = 0;
  while (same < segment.size() && segment[same] != '%') {
    if (same == decoded.size() || segment[same] != decoded[same]) return false;
    ++same;
  }
  if (same == segment.size()) return same == decoded.size();
  if (!escapesValid(segment)) return segment == decoded;
  std::size_t j = 0;
  for (std::size_t i = 0; i < segment.size(); ++i, ++j) {
    if (j == decoded.size() || decoded[j] != decodedAt(segment, i)) return false;
  }
  return j == decoded.size();
}

std::string DecodeSegment(std::string_view segment) {
  if (!escapesValid(segment)) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i)
    out.push_back(decodedAt(segment, i));
  return out;
}

}  // namespace lib::http
