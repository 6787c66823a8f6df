/*
 * Checks the JSON encoder in two ways: tables of exact outputs, and seeded random input read back
 * by a second decoder. Quote and Object wrap the appending calls so that a case fits on one row.
 * WellFormedLength judges UTF-8 by computing code points, where the encoder compares byte ranges,
 * so one mistake is unlikely to hide in both. Decode relies on it to turn output back into text,
 * and the arbitrary-bytes test also uses it to work out the expected replacements.
 */
#include "lib/json/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace lib::json {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Object(std::initializer_list<Member> members) {
  std::string out;
  AppendObject(out, std::span<const Member>(members.begin(), members.size()));
  return out;
}

// A std::string rather than a literal, so that the table rows can join it to others with +.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(AppendStringTest, EscapingTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the quotation marks
  };
  // The NUL row gives its length because a plain literal would end at the zero byte and test the
  // empty string again. Bad input costs one U+FFFD per byte, not per sequence: in "ab\xE2\x82", E2
  // needs three bytes but two are left, so it is replaced alone, and then 82 is replaced as a
  // stray continuation. Likewise C3 before < must not swallow the <, which still gets its own
  // escape.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "hello", "hello"},
      {"quotation mark", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"NUL", std::string("\0", 1), "\\u0000"},
      {"other controls", "\x01\x0b\x0e\x1f", "\\u0001\\u000b\\u000e\\u001f"},
      {"html characters", "a<b>&c", "a\\u003cb\\u003e\\u0026c"},
      {"slash and DEL unchanged", "/\x7f", "/\x7f"},
      {"e acute unchanged", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"valid U+FFFD unchanged", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"four-byte unchanged", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point unchanged", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+2028", "a\xE2\x80\xA8z", "a\\u2028z"},
      {"U+2029", "\xE2\x80\xA9", "\\u2029"},
      {"U+2027 and U+202A unchanged", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"byte FF", "\xFF", kFFFD},
      {"two invalid bytes", "\xFF\xFE", kFFFD + kFFFD},
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"truncated at end", "ab\xE2\x82", "ab" + kFFFD + kFFFD},
      {"truncated before ASCII", "\xE2\x82z", kFFFD + kFFFD + "z"},
      {"truncated four-byte", "\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},
      {"truncated before escape", "\xC3<", kFFFD + "\\u003c"},
      {"overlong C0 80", "\xC0\x80", kFFFD + kFFFD},
      {"overlong E0 80 80", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate ED A0 80", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"invalid then valid", "\xFF\xC3\xA9", kFFFD + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"");
  }
}

TEST(AppendStringTest, HtmlCaseIsTwentyThreeBytes) {
  const std::string out = Quote("a<b>&c");
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026c")");
  // 2 quotation marks, 3 letters and 3 escapes of 6 bytes each: 2 + 3 + 18 = 23.
  EXPECT_EQ(out.size(), 23u);
}

TEST(AppendObjectTest, Forms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Two rows guard the comparison. As a signed char, C3 would be negative and sort before Z. Equal
  // keys keep their order although std::sort is not stable, because the encoder breaks ties by the
  // members' addresses.
  const Case cases[] = {
      {"empty map", Object({}), "{}"},
      {"health body", Object({{"status", "ok"}}), R"({"status":"ok"})"},
      {"greeting body", Object({{"message", "hello"}}), R"({"message":"hello"})"},
      {"keys escaped like values", Object({{"<k\"\n", "v&"}}), R"({"\u003ck\"\n":"v\u0026"})"},
      {"empty key and value", Object({{"", ""}}), R"({"":""})"},
      {"capitals before small letters", Object({{"b", "1"}, {"B", "2"}, {"a", "3"}}),
       R"({"B":"2","a":"3","b":"1"})"},
      {"prefix first", Object({{"ab", "2"}, {"a", "1"}, {"abc", "3"}}),
       R"({"a":"1","ab":"2","abc":"3"})"},
      {"bytes compare unsigned", Object({{"\xC3\xA9", "3"}, {"z", "2"}, {"Z", "1"}}),
       "{\"Z\":\"1\",\"z\":\"2\",\"\xC3\xA9\":\"3\"}"},
      {"equal keys keep their order", Object({{"k", "first"}, {"a", "x"}, {"k", "second"}}),
       R"({"a":"x","k":"first","k":"second"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(AppendObjectTest, Null) {
  // Starts non-empty to show that the call appends and does not overwrite.
  std::string out = "x";
  AppendNull(out);
  EXPECT_EQ(out, "xnull");
}

// Objects sized around the stack-sort limit take both paths and come out in the same order.
TEST(AppendObjectTest, SortsEverySize) {
  for (std::size_t n :
       {kStackSortMembers - 1, kStackSortMembers, kStackSortMembers + 1, std::size_t{100}}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys;
    // Counting from 1000 keeps every number at four digits, so byte order is also numeric order
    // and keys itself lists the expected result. Counting from 0 would put k10 before k2.
    for (std::size_t i = 0; i < n; ++i)
      keys.push_back(std::string("k").append(std::to_string(1000 + i)));
    // Members only view the strings in keys, so they are made once keys has stopped growing; a
    // reallocation would leave the views dangling.
    std::vector<Member> members;
    for (const std::string& k : keys)
      members.push_back({k, "v"});
    std::shuffle(members.begin(), members.end(), std::mt19937(7));

    std::string want = "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) want += ",";
      want += "\"" + keys[i] + "\":\"v\"";
    }
    want += "}";
    std::string out;
    AppendObject(out, members);
    EXPECT_EQ(out, want);
  }
}

TEST(AppendObjectTest, AllocatesNothingBeyondGrowingOut) {
  std::vector<Member> members;
  const char* const keys[] = {"p", "a", "<", "Z", "m", "b", "q", "c",
                              "y", "d", "x", "e", "w", "f", "v", "g"};
  // Exactly at the limit, the largest object that is still sorted on the stack. One more key would
  // take the heap path and fail the count below.
  static_assert(std::size(keys) == kStackSortMembers);
  for (const char* k : keys)
    members.push_back({k, "value with \"quotes\" & \xFF bytes\n"});
  std::string out;
  // Ample room: each value takes 42 bytes once escaped and quoted, and the whole object 758, so
  // out has no cause to grow while allocations are counted.
  out.reserve(4096);

  const std::size_t before = support::AllocationsOnThisThread();
  AppendObject(out, members);
  EXPECT_EQ(support::AllocationsOnThisThread() - before, 0u);
  // Sorting goes by the raw keys: < (3C) comes before Z (5A). Sorted by escaped text, the key
  // would start with a backslash (5C) and Z would lead.
  EXPECT_EQ(out.substr(0, 10), R"({"\u003c":)");
}

// Decodes the code point at s[i] by arithmetic (not by byte ranges) and returns its length, or
// 0 when the bytes there are not a well-formed sequence.
std::size_t WellFormedLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Sorts lead bytes by their high bits alone. C0, C1 and F5 to F7 pass here and are refused later
  // by the value they decode to; a continuation byte gives 0 at once.
  const std::size_t n = c < 0x80    ? 1
                        : c >= 0xF8 ? 0
                        : c >= 0xF0 ? 4
                        : c >= 0xE0 ? 3
                        : c >= 0xC0 ? 2
                                    : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 1F for two bytes, 0F for three, 07 for four.
  // E2 80 A8 starts as 2, becomes 80 and then 2028 (hex).
  std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by n; anything lower is overlong. C0 80
  // decodes to 0, below 0x80, and is refused.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// An independent reading of the encoder's output: checks that it is well formed, holds no
// byte that must be escaped, and decodes the escapes into text. False on anything the encoder
// must never produce.
bool Decode(std::string_view json, std::string& text) {
  // The size check matters for a lone quotation mark, which is both front and back.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  const std::string_view body = json.substr(1, json.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    // Escaped quotation marks are consumed with their backslash below, so one met here was left
    // bare.
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '&') return false;
    if (c == '\\') {
      // Catches a closing quotation mark that really belongs to an escape: for "\" the body is a
      // single backslash.
      if (i + 1 >= body.size()) return false;
      const char e = body[i + 1];
      // The two strings pair up by position: n is at index 4 of the first, and index 4 of the
      // second is the line feed.
      const std::string_view simple = "\"\\btnfr";
      const std::string_view meaning = "\"\\\b\t\n\f\r";
      if (const auto k = simple.find(e); k != std::string_view::npos) {
        text.push_back(meaning[k]);
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > body.size()) return false;
      const unsigned code = std::stoul(std::string(body.substr(i + 2, 4)), nullptr, 16);
      if (code == 0x2028 || code == 0x2029) {
        text += code == 0x2028 ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
      } else if (code < 0x80) {
        // Takes any ASCII code, even one that has a short form; EscapingTable is what pins the
        // short forms.
        text.push_back(static_cast<char>(code));
      } else {
        // Other characters should appear as themselves, so an escape for one is an error.
        return false;
      }
      i += 6;
      continue;
    }
    const std::size_t n = WellFormedLength(body, i);
    if (n == 0) return false;
    const std::string_view sequence = body.substr(i, n);
    if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") return false;
    text.append(sequence);
    i += n;
  }
  return true;
}

// Inverse of WellFormedLength, for code points that are not surrogates, which it does not check.
// 0x2028 gives E0|2, 80|0 and 80|28, that is E2 80 A8.
void AppendUtf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

TEST(AppendStringTest, ValidTextRoundTrips) {
  std::mt19937 rng(1);
  // Both sides of each change in length (7F/80, 7FF/800, FFFF/10000), the neighbours of the
  // surrogates, and characters that must be escaped.
  const std::uint32_t edges[] = {0x00,   0x1F,   0x22,   0x26,    0x3C,    0x3E,   0x5C,
                                 0x7F,   0x80,   0x7FF,  0x800,   0xD7FF,  0xE000, 0x2028,
                                 0x2029, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int length = static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) {
      std::uint32_t cp;
      // A quarter edges, a quarter ASCII, half anywhere. ASCII needs its own share: a draw over
      // the whole range falls below 0x80 only once in 8704.
      switch (rng() % 4) {
        case 0:
          cp = edges[rng() % std::size(edges)];
          break;
        case 1:
          cp = rng() % 0x80;
          break;
        default:
          // Surrogates are drawn again: they have no valid UTF-8 form, so the encoder would
          // replace them and the text would not come back equal.
          do
            cp = rng() % 0x110000;
          while (cp >= 0xD800 && cp <= 0xDFFF);
      }
      AppendUtf8(in, cp);
    }
    // Fresh each round, since Decode appends to it.
    std::string decoded;
    const std::string out = Quote(in);
    ASSERT_TRUE(Decode(out, decoded)) << out;
    ASSERT_EQ(decoded, in);
  }
}

// Arbitrary bytes: the output is always well formed, and each byte that was not part of a
// valid sequence reads back as one U+FFFD in its place.
TEST(AppendStringTest, ArbitraryBytesGiveWellFormedText) {
  std::mt19937 rng(2);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    const int length = static_cast<int>(rng() % 10);
    for (int k = 0; k < length; ++k) {
      // Favour the lead and continuation bytes where decoding decisions are made.
      const unsigned char interesting[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2,
                                           0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xA0, 0x9F,
                                           0x8F, 0x90, 0xA8, 0xFF, 'a',  '<'};
      // Half uniform bytes, half from the list; uniform bytes alone would seldom line up into long
      // or nearly valid sequences.
      in.push_back(static_cast<char>(rng() % 2 ? rng() % 256 : interesting[rng() % 20]));
    }
    // What the text should read as: each byte that starts no well-formed sequence replaced.
    std::string want;
    for (std::size_t i = 0; i < in.size();) {
      const std::size_t n = WellFormedLength(in, i);
      want += n == 0 ? kFFFD : in.substr(i, n);
      // A bad byte advances by one, so the bytes after it are judged afresh: FF C3 A9 reads as
      // U+FFFD and then the intact two-byte character.
      i += n == 0 ? 1 : n;
    }
    std::string decoded;
    const std::string out = Quote(in);
    ASSERT_TRUE(Decode(out, decoded)) << out;
    ASSERT_EQ(decoded, want) << out;
  }
}

}  // namespace
}  // namespace lib::json
