/*
 * Checks which status a drop ends in and how many bytes it takes, for declared lengths and chunked
 * bodies at and around the limits. The table test sends its rows through a helper that imitates a
 * read buffer, where untaken bytes stay in front of newly arrived ones. Rows are repeated with
 * several piece sizes, because the result must not depend on how the input arrives. The second
 * test calls the object directly to end a drop from outside.
 */
#include "lib/http/proto/body_drop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/http/proto/limits.h"

namespace lib::http {
namespace {

using Status = BodyDrop::Status;

// Stands in the length column for a chunked body; withBody turns it into the flag, so it never
// reaches contentLength.
constexpr std::int64_t kChunked = -1;

Request withBody(std::int64_t length) {
  Request req;
  req.method = "POST";
  if (length == kChunked) {
    req.chunked = true;
  } else {
    req.contentLength = length;
  }
  return req;
}

struct Outcome {
  Status status;
  std::size_t taken;
};

// Feeds input in pieces, as reads would bring it, stopping when the drop is over.
Outcome drop(std::int64_t length, std::uint64_t limit, std::string_view input, std::size_t piece) {
  BodyDrop d;
  d.Start(withBody(length), limit);
  std::string pending;
  std::size_t taken = 0;
  // A status settled by Start skips the loop, so taken stays 0 for a length over the limit. piece
  // must be above 0, or pos would not advance.
  for (std::size_t pos = 0; d.status() == Status::kMore && pos < input.size();) {
    pending.append(input.substr(pos, piece));
    pos += std::min(piece, input.size() - pos);
    const std::size_t n = d.Feed(pending);
    taken += n;
    // An incomplete chunk line is not taken, so it has to stay in front of the next piece.
    pending.erase(0, n);
  }
  return {d.status(), taken};
}

TEST(BodyDropTest, ByLengthAndChunkedAlikeWithinTheLimit) {
  const std::string next = "GET / HTTP/1.1\r\n";
  const std::string big(kMaxDroppedBodyBytes + 10, 'b');
  // 1-byte chunks whose size lines carry 4,000 bytes of extensions each.
  std::string extended;
  // Each round adds 4,000 + 2 + 3 = 4,005 bytes on the wire for one byte of data. Only whole
  // chunks are taken, so the row below expects the limit rounded down to a multiple of 4,005.
  while (extended.size() <= kMaxDroppedBodyBytes) {
    extended += "1;" + std::string(3998, 'e') + "\r\nx\r\n";
  }
  // A chunked body of exactly n bytes on the wire: one chunk plus the last one.
  auto chunkedOfSize = [](std::size_t n) {
    // A size line of 5 hex digits and CR LF, the data and its CR LF, then "0\r\n\r\n".
    const std::size_t data = n - 7 - 2 - 5;
    char size[16];
    // The zero padding keeps the size line at 7 bytes whatever the data size. For n = 100 the data
    // is 86 bytes, written as 00056, and 7 + 86 + 2 + 5 gives 100 again.
    std::snprintf(size, sizeof size, "%05zx", data);
    return std::string(size) + "\r\n" + std::string(data, 'd') + "\r\n0\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::int64_t length;
    std::uint64_t limit;
    std::string input;
    Status status;
    // In the row one byte over the limit, the first chunk fits and leaves room for 4 bytes. The
    // last chunk needs 5, so the drop stops in front of it.
    std::size_t taken;
  } rows[] = {
      {"no body", 0, kMaxDroppedBodyBytes, next, Status::kDone, 0},
      {"a length, then the next request", 10, kMaxDroppedBodyBytes, "0123456789" + next,
       Status::kDone, 10},
      {"a length at the limit", static_cast<std::int64_t>(kMaxDroppedBodyBytes),
       kMaxDroppedBodyBytes, big, Status::kDone, kMaxDroppedBodyBytes},
      {"a length over the limit is not read", static_cast<std::int64_t>(kMaxDroppedBodyBytes) + 1,
       kMaxDroppedBodyBytes, big, Status::kTooLong, 0},
      {"a length that has not all come", 100, kMaxDroppedBodyBytes, "abc", Status::kMore, 3},
      {"chunked, then the next request", kChunked, kMaxDroppedBodyBytes,
       "3\r\nabc\r\n0\r\n\r\n" + next, Status::kDone, 13},
      {"chunked at the limit", kChunked, kMaxDroppedBodyBytes, chunkedOfSize(kMaxDroppedBodyBytes),
       Status::kDone, kMaxDroppedBodyBytes},
      {"chunked one byte over the limit", kChunked, kMaxDroppedBodyBytes,
       chunkedOfSize(kMaxDroppedBodyBytes + 1), Status::kTooLong, kMaxDroppedBodyBytes + 1 - 5},
      {"a chunk size that cannot fit ends the drop at once", kChunked, kMaxDroppedBodyBytes,
       "ffffffffffffffff\r\n", Status::kTooLong, 0},
      {"chunk extensions count", kChunked, kMaxDroppedBodyBytes, extended, Status::kTooLong,
       (kMaxDroppedBodyBytes / 4005) * 4005},
      {"broken chunk framing", kChunked, kMaxDroppedBodyBytes, "3\r\nabcX\r\n", Status::kBroken, 6},
      {"OPTIONS limit: 4,096 bytes dropped", 4096, kMaxOptionsBodyBytes, std::string(4096, 'o'),
       Status::kDone, 4096},
      {"OPTIONS limit: 4,097 bytes are too long, by length not arrival", 4097, kMaxOptionsBodyBytes,
       std::string(4097, 'o'), Status::kTooLong, 0},
  };
  for (const Row& row : rows) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, row.input.size()}) {
      if (piece == 1 && row.input.size() > 20000)
        continue;  // byte by byte is slow and adds nothing
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      const Outcome o = drop(row.length, row.limit, row.input, piece);
      EXPECT_EQ(o.status, row.status);
      EXPECT_EQ(o.taken, row.taken);
    }
  }
}

// One object is started anew for each case, so Start must replace the status the case before left
// behind.
TEST(BodyDropTest, APeerThatStopsOrRunsOutOfTime) {
  BodyDrop d;
  d.Start(withBody(100), kMaxDroppedBodyBytes);
  d.Feed("abc");
  d.Fail();
  EXPECT_EQ(d.status(), Status::kBroken);

  d.Start(withBody(kChunked), kMaxDroppedBodyBytes);
  // Five bytes are taken and one data byte is still due, so the drop is at kMore when the time
  // runs out.
  d.Feed("3\r\nab");
  d.OutOfTime();
  EXPECT_EQ(d.status(), Status::kTooLong);

  // Neither changes a drop that is over.
  d.Start(withBody(0), kMaxDroppedBodyBytes);
  d.Fail();
  d.OutOfTime();
  EXPECT_EQ(d.status(), Status::kDone);
}

}  // namespace
}  // namespace lib::http
