/*
 * Runs the decoder over bodies given whole and in pieces, and compares how it ended and how many
 * bytes it used. The feed helper plays the caller's part: it keeps unused bytes for the next call
 * and lowers the limit by what was used. Two further tests call the decoder directly, one for
 * stopping where the body ends and one for a size line that grows too long.
 */
#include "lib/http/proto/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

// kUnfinished means the input ran out before the decoder reached one of its three end states.
enum class End { kDone, kFailed, kOverLimit, kUnfinished };

struct Outcome {
  End end = End::kUnfinished;
  std::size_t used = 0;
};

// Feeds the body in pieces of the given size, as reads from a socket would deliver it, with
// limit bytes allowed in all.
Outcome feed(std::string_view body, std::size_t piece, std::uint64_t limit = 1 << 20) {
  ChunkedDecoder d;
  Outcome o;
  std::string pending;
  std::size_t pos = 0;
  while (!d.done() && !d.failed() && !d.overLimit()) {
    if (pos < body.size()) {
      pending.append(body.substr(pos, piece));
      pos += std::min(piece, body.size() - pos);
    } else if (pending.empty()) {
      break;
    }
    // Feed counts only the bytes of its own call, so it must be given what remains of the limit,
    // not the whole of it again.
    const std::size_t n = d.Feed(pending, limit - o.used);
    EXPECT_LE(n, pending.size());
    o.used += n;
    pending.erase(0, n);
    // While input remains, taking nothing only means that a line is still incomplete. Once it has
    // run out, another call could not get further.
    if (n == 0 && pos >= body.size()) break;
  }
  EXPECT_LE(o.used, limit);
  o.end = d.done()        ? End::kDone
          : d.failed()    ? End::kFailed
          : d.overLimit() ? End::kOverLimit
                          : End::kUnfinished;
  return o;
}

TEST(ChunkedDecoderTest, Table) {
  // One such chunk is 4,005 bytes on the wire. Under a limit of 10,000 two of them use 8,010, and
  // the third size line cannot fit in the 1,990 left.
  const std::string ext4000 = "1;" + std::string(3998, 'e') + "\r\nx\r\n";
  struct Row {
    const char* name;
    std::string body;
    End end;
    std::size_t used;  // bytes taken, framing included
    // With limit 14, the chunk of 5 uses 3 + 5 + 2 = 10 bytes; the last chunk needs 5 but only 4
    // are left, so used stays 10.
    std::uint64_t limit = 1 << 20;
  } rows[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", End::kDone, 15},
      {"two chunks, hex upper and lower", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
       End::kDone, 36},
      {"extension and trailer", "3;name=v\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", End::kDone, 28},
      {"white space before an extension", "3 ;x\r\nabc\r\n0\r\n\r\n", End::kDone, 16},
      {"empty body", "0\r\n\r\n", End::kDone, 5},
      {"no size", "\r\nabc\r\n0\r\n\r\n", End::kFailed, 0},
      {"not hex", "g\r\nabc\r\n0\r\n\r\n", End::kFailed, 0},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", End::kFailed, 0},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", End::kFailed, 6},
      {"size overflows 64 bits", "10000000000000000\r\n", End::kFailed, 0},
      {"trailer without colon", "0\r\nnope\r\n\r\n", End::kFailed, 3},
      {"truncated", "5\r\nhel", End::kUnfinished, 6},
      // The limit counts every byte of the body, and a chunk is judged by its declared size.
      {"exactly at the limit", "5\r\nhello\r\n0\r\n\r\n", End::kDone, 15, 15},
      {"one byte over the limit", "5\r\nhello\r\n0\r\n\r\n", End::kOverLimit, 10, 14},
      {"a chunk that cannot fit", "ffffffffffffffff\r\n", End::kOverLimit, 0, 262143},
      {"a chunk that cannot fit before its data", "100\r\n", End::kOverLimit, 0, 200},
      {"extensions count", ext4000 + ext4000 + ext4000, End::kOverLimit, 4005 * 2, 10000},
      {"trailers count", "0\r\nX-A: " + std::string(100, 'a') + "\r\n\r\n", End::kOverLimit, 3, 50},
      {"a size line longer than the limit", std::string(60, '0'), End::kOverLimit, 0, 50},
  };
  for (const Row& row : rows) {
    // Single bytes split every CR LF across calls, yet the end and the count must match those of
    // the whole body.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, row.body.size()}) {
      SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(piece));
      Outcome o = feed(row.body, piece, row.limit);
      EXPECT_EQ(o.end, row.end);
      EXPECT_EQ(o.used, row.used);
    }
  }
}

// The body is 3 + 8 + 2 + 5 = 18 bytes, and the next request behind it must be left unused
// although the limit would allow more.
TEST(ChunkedDecoderTest, NeverReadsPastTheEndOfTheBody) {
  const std::string body = "8\r\n01234567\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  ChunkedDecoder d;
  const std::size_t n = d.Feed(body, 100);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(body.substr(n), "GET / HTTP/1.1\r\n");
}

// No line end has come yet: the length alone fails the line, and it is checked before the limit.
TEST(ChunkedDecoderTest, OverlongSizeLineFails) {
  ChunkedDecoder d;
  d.Feed(std::string(kMaxChunkLineBytes, '0'), 1 << 20);
  EXPECT_TRUE(d.failed());
}

}  // namespace
}  // namespace lib::http
