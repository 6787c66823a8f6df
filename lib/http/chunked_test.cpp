/*
 * Runs whole bodies through the decoder in pieces of several sizes and compares the end state and
 * byte counts, then checks the data limit, the end of the body and the line limit directly. The
 * feeding helper plays the part of the connection: it keeps unconsumed bytes and puts new ones
 * behind them.
 */
#include "lib/http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

// The final state of the decoder, with consumed and data summed over all the calls to Feed.
struct Outcome {
  bool done = false;
  bool failed = false;
  std::size_t consumed = 0;
  std::size_t data = 0;
};

// Feeds the body in pieces of the given size, as reads from a socket would deliver it.
Outcome feed(std::string_view body, std::size_t piece, std::uint64_t maxData = 1 << 20) {
  ChunkedDecoder d;
  Outcome o;
  std::string pending;
  std::size_t pos = 0;
  while (!d.done() && !d.failed()) {
    if (pos < body.size()) {
      pending.append(body.substr(pos, piece));
      pos += std::min(piece, body.size() - pos);
    } else if (pending.empty()) {
      break;
    }
    // Feed counts data afresh in each call, so it is given only what remains of the total limit.
    ChunkedDecoder::Step s = d.Feed(pending, maxData - o.data);
    o.consumed += s.consumed;
    o.data += s.data;
    pending.erase(0, s.consumed);
    // No progress matters only once the whole body has been handed over; before that, the decoder
    // may just need the rest of a line.
    if (s.consumed == 0 && pos >= body.size()) break;
    if (o.data == maxData) break;
  }
  o.done = d.done();
  o.failed = d.failed();
  return o;
}

TEST(ChunkedDecoderTest, Table) {
  struct Row {
    const char* name;
    std::string body;
    bool done;
    bool failed;
    std::size_t data;
  } rows[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, false, 5},
      {"two chunks, hex upper and lower", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", true,
       false, 21},
      {"extension and trailer", "3;name=v\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true, false, 3},
      {"empty body", "0\r\n\r\n", true, false, 0},
      {"no size", "\r\nabc\r\n0\r\n\r\n", false, true, 0},
      {"not hex", "g\r\nabc\r\n0\r\n\r\n", false, true, 0},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", false, true, 0},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", false, true, 3},
      {"size overflows 64 bits", "10000000000000000\r\n", false, true, 0},
      {"trailer without colon", "0\r\nnope\r\n\r\n", false, true, 0},
      {"truncated", "5\r\nhel", false, false, 3},
  };
  for (const Row& row : rows) {
    // Single bytes separate every CR from its LF, while the full size delivers the body in one
    // call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, row.body.size()}) {
      SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(piece));
      Outcome o = feed(row.body, piece);
      EXPECT_EQ(o.done, row.done);
      EXPECT_EQ(o.failed, row.failed);
      EXPECT_EQ(o.data, row.data);
      if (row.done) {
        // Checked for complete bodies only, as a failure leaves the offending bytes unconsumed.
        EXPECT_EQ(o.consumed, row.body.size());
      }
    }
  }
}

TEST(ChunkedDecoderTest, StopsAtTheDataLimitAndLeavesTheRest) {
  const std::string body = "8\r\n01234567\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  // The limit falls inside the 8-byte chunk, leaving 3 of its bytes untaken.
  Outcome o = feed(body, body.size(), 5);
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.data, 5u);

  // The decoder never reads past the end of the body: the next request stays.
  ChunkedDecoder d;
  ChunkedDecoder::Step s = d.Feed(body, 100);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(body.substr(s.consumed), "GET / HTTP/1.1\r\n");
}

TEST(ChunkedDecoderTest, OverlongSizeLineFails) {
  ChunkedDecoder d;
  // With no LF present the digits are never parsed, so the line length limit causes this failure,
  // not the limit of 16 digits.
  d.Feed(std::string(kMaxChunkLineBytes, '0'), 100);
  EXPECT_TRUE(d.failed());
}

}  // namespace
}  // namespace lib::http
