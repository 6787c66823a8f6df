/*
 * Checks the token, list, scheme, trimming and length helpers, mainly by running tables of inputs
 * against expected results. SCOPED_TRACE names the row in a failure message, and the EXPECT macros
 * let later rows run after one fails. The tests share no state, so their order does not matter.
 */
#include "lib/http/proto/token.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace lib::http {
namespace {

TEST(Token, IsToken) {
  struct Case {
    std::string_view text;
    bool token;
  };
  // The NUL row passes its length, 3, because a view made from the literal alone would stop at "a"
  // and count as a token.
  const Case kCases[] = {
      {"GET", true},    {"M-SEARCH", true},     {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},      {"a b", false},         {"a:b", false},
      {"a\tb", false},  {"(x)", false},         {"\"q\"", false},
      {"a/b", false},   {"caf\xc3\xa9", false}, {std::string_view("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsToken(c.text), c.token);
  }
  // The tchar set has exactly 77 members: 62 letters and digits and 15 marks.
  int members = 0;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c)
    members += IsTokenChar(static_cast<unsigned char>(c)) ? 1 : 0;
  EXPECT_EQ(members, 77);
}

TEST(Token, HasToken) {
  struct Case {
    std::string_view list;
    std::string_view token;
    bool found;
  };
  // The near misses "closed", "clos", "xclose" and "close-it" fail because whole pieces are
  // compared. A semicolon does not separate, so "100-Continue;x" stays one piece.
  const Case kCases[] = {
      {"close", "close", true},
      {"Keep-Alive", "keep-alive", true},
      {"keep-alive, close", "close", true},
      {" \t,close,", "close", true},
      {"upgrade,\tCLOSE ", "close", true},
      {"", "close", false},
      {"closed", "close", false},
      {"clos", "close", false},
      {"xclose", "close", false},
      {"close-it", "close", false},
      {"100-continue", "100-continue", true},
      {"100-Continue;x", "100-continue", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.token));
    EXPECT_EQ(HasToken(c.list, c.token), c.found);
  }
}

TEST(Token, EqualIgnoringCase) {
  EXPECT_TRUE(EqualIgnoringCase("Chunked", "chunked"));
  EXPECT_TRUE(EqualIgnoringCase("", ""));
  EXPECT_FALSE(EqualIgnoringCase("chunked", "chunke"));
  EXPECT_FALSE(EqualIgnoringCase("chunked", "chunkee"));
  // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are not letters.
  EXPECT_FALSE(EqualIgnoringCase("@", "`"));
  // These two follow 'Z' and 'z' and also differ by 32, so they pin the upper end of the folded
  // range.
  EXPECT_FALSE(EqualIgnoringCase("[", "{"));
}

TEST(Token, CanonicalizeInPlace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"host", "Host"},
      {"x-my--name", "X-My--Name"},
      {"-a", "-A"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_y", "X_y"},
      {"a1b", "A1b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // The function writes through its pointer, so each row needs a mutable copy of its literal.
    std::string name(c.in);
    CanonicalizeInPlace(name.data(), name.size());
    EXPECT_EQ(name, c.out);
  }
}

TEST(Token, SchemeLength) {
  // "ab" yields 2 although no colon follows: finding the colon is left to the caller. In "a b:"
  // the scan stops at the space, giving 1.
  const std::pair<std::string_view, std::size_t> kCases[] = {
      {"http://a/", 4}, {"a+b-c.d:x", 7}, {"H2:", 2}, {"", 0},     {"/path", 0},
      {"1http:", 0},    {"+x:", 0},       {"ab", 2},  {"a b:", 1},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SchemeLength(in), want);
  }
}

TEST(Token, TrimAndParseLength) {
  EXPECT_EQ(TrimOws(" \t a b \t"), "a b");
  EXPECT_EQ(TrimOws("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimWhitespace(" \r\n7\t\n"), "7");
  // An all-blank text trims to the empty view at its end, so positions stay inside it.
  const std::string_view blank = "   ";
  // Compares pointers because empty views are equal wherever they point.
  EXPECT_EQ(TrimOws(blank).data(), blank.data() + 3);

  struct Case {
    std::string_view in;
    bool ok;
    std::int64_t n;
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"262144", true, 262144},
      {"9223372036854775807", true, 9223372036854775807},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // Digits alone cannot produce a negative value, so -7 surviving a failed parse shows that n
    // was not written.
    std::int64_t n = -7;
    EXPECT_EQ(ParseLength(c.in, n), c.ok);
    EXPECT_EQ(n, c.ok ? c.n : -7);
  }
}

}  // namespace
}  // namespace lib::http
