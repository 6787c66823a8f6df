#include "lib/json/encoder.h"

#include <algorithm>
#include <vector>

namespace lib::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i] (2 to 4), or 0 when s[i] cannot start
// one: a continuation byte, C0/C1 or F5..FF, an overlong form, a surrogate (ED A0..BF), a code
// point above U+10FFFF, or a sequence cut short. The caller has checked that s[i] >= 0x80.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(i);
  // The range the second byte must fall in depends on the first; later bytes are 80..BF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // below would be overlong
    if (b0 == 0xED) high = 0x9F;  // above would be a surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // below would be overlong
    if (b0 == 0xF4) high = 0x8F;  // above would pass U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char text[6] = {'\\',
                        'u',
                        kHexDigits[(code >> 12) & 0xF],
                        kHexDigits[(code >> 8) & 0xF],
                        kHexDigits[(code >> 4) & 0xF],
                        kHexDigits[code & 0xF]};
  out.append(text, sizeof text);
}

// Appends the escape of an ASCII byte that may not appear as itself: a quotation mark, a
// backslash, a control, or one of < > & that HTML would read as markup.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\r':
      out.append("\\r");
      break;
    default:
      appendUnicodeEscape(out, c);
      break;
  }
}

bool keyBefore(const Member* a, const Member* b) {
  // string_view compares as unsigned bytes, so this is plain byte order.
  const int order = a->key.compare(b->key);
  return order < 0 || (order == 0 && a < b);
}

void appendSorted(std::string& out, std::span<const Member* const> sorted) {
  out.push_back('{');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendString(out, sorted[i]->key);
    out.push_back(':');
    AppendString(out, sorted[i]->value);
  }
  out.push_back('}');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes that stay as they are get copied in one append.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      appendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(s, i);
    if (length == 0) {
      out.append(s.substr(start, i - start));
      out.append(kReplacement);
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in JavaScript source.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      appendUnicodeEscape(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
      i += length;
      start = i;
      continue;
    }
    i += length;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendNull(std::string& out) {
  out.append("null");
}

void AppendObject(std::string& out, std::span<const Member> members) {
  if (members.size() <= kStackSortMembers) {
    const Member* sorted[kStackSortMembers];
    for (std::size_t i = 0; i < members.size(); ++i)
      sorted[i] = &members[i];
    std::sort(sorted, sorted + members.size(), keyBefore);
    appendSorted(out, std::span<const Member* const>(sorted, members.size()));
    return;
  }
  std::vector<const Member*> sorted;
  sorted.reserve(members.size());
  for (const Member& m : members)
    sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), keyBefore);
  appendSorted(out, sorted);
}

}  // namespace lib::json
