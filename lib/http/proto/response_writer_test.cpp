/*
 * Drives ResponseWriter alone, without framing, and checks what it recorded: the pieces of the
 * body, the header snapshot, the counts and the declared length. Each test calls Reset, sets any
 * fields, writes, and calls End before it reads the pieces, because End turns the buffered rest
 * into the last one.
 */
#include "lib/http/proto/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::http {
namespace {

Request request(std::string_view method) {
  Request req;
  req.method = method;
  req.target = "/";
  req.major = 1;
  req.minor = 1;
  return req;
}

// Copies the pieces out, since the views point into the writer's body storage and would not
// outlive a change to it.
std::vector<std::string> piecesOf(const ResponseWriter& w) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < w.pieceCount(); ++i)
    pieces.emplace_back(w.piece(i));
  return pieces;
}

// The reply buffer's rule cuts the body into the pieces that go on: what does not fit goes on
// as it is, a full buffer first; the handler's return ends the last. A piece before the return
// means the head was due while the handler ran.
TEST(ResponseWriterTest, BodyIsCutIntoPiecesByTheReplyBuffer) {
  // Three of these make 3000 bytes: the third write tops the buffer up to 2048, and 952 are left
  // for End.
  const std::string k(1000, 'x');
  const std::string fits(kReplyBufferBytes, 'f');
  const std::string over(kReplyBufferBytes + 1, 'o');
  struct Row {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::size_t> pieces;  // sizes after the handler returned
    bool headDue;
  } rows[] = {
      {"nothing written: one empty piece", {}, {0}, false},
      {"a body that fills the buffer", {fits}, {kReplyBufferBytes}, false},
      {"one byte more goes on at once, leaving nothing for the end",
       {over},
       {kReplyBufferBytes + 1},
       true},
      {"small writes that overflow go on as full buffers", {k, k, k}, {2048, 952}, true},
      {"full buffers one after another", {fits, fits, "", fits}, {2048, 2048, 2048}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Request req = request("GET");
    ResponseWriter w;
    w.Reset(req);
    std::string all;
    for (const std::string& piece : row.writes) {
      EXPECT_TRUE(w.Write(piece).ok);
      all += piece;
    }
    // Read before End, while the handler would still be running; the piece that End adds does not
    // change it.
    EXPECT_EQ(w.headDue(), row.headDue);
    w.End();
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& p : piecesOf(w)) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, row.pieces);
    // Joining the pieces must give back the written bytes, so a cut neither loses, repeats nor
    // reorders any.
    EXPECT_EQ(joined, all);
    EXPECT_EQ(w.status(), 200);
  }
}

TEST(ResponseWriterTest, HeadCountsItsBodyAndKeepsNone) {
  const Request req = request("HEAD");
  ResponseWriter w;
  w.Reset(req);
  // More than the buffer holds, so the head becomes due just as it would for a GET, although no
  // byte is stored.
  EXPECT_TRUE(w.Write(std::string(3000, 'x')).ok);
  w.End();
  EXPECT_EQ(w.written(), 3000);
  EXPECT_TRUE(w.headDue());
  for (const std::string& p : piecesOf(w))
    EXPECT_EQ(p, "");
}

TEST(ResponseWriterTest, SnapshotIsFrozenAtTheStatusAndBodylessStatusesRefuseBytes) {
  const Request req = request("GET");
  ResponseWriter w;
  w.Reset(req);
  w.header().Set("X-A", "1");
  w.header().Set("Content-Length", "nonsense");
  w.WriteStatus(204);
  w.header().Set("X-Late", "never sent");
  w.WriteStatus(500);  // ignored
  // A 204 carries no body, so the bytes are refused whatever length was declared.
  EXPECT_FALSE(w.Write("body").ok);
  w.End();
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.snapshot().Get("X-A"), "1");
  EXPECT_FALSE(w.snapshot().Has("X-Late"));
  EXPECT_FALSE(w.snapshot().Has("Content-Length"));  // not a length: dropped
  EXPECT_EQ(w.declaredLength(), -1);
}

TEST(ResponseWriterTest, DeclaredLengthIsKeptAndOverrunRefused) {
  const Request req = request("GET");
  ResponseWriter w;
  w.Reset(req);
  // The surrounding spaces are trimmed before the number is parsed, so this counts as 3.
  w.header().Set("Content-Length", " 3 ");
  w.WriteStatus(200);
  EXPECT_TRUE(w.Write("ab").ok);
  // Two bytes are already written and these would make 4, so the whole write is refused; "c" alone
  // is not taken to fill the declared length.
  EXPECT_FALSE(w.Write("cd").ok);
  w.End();
  EXPECT_EQ(w.declaredLength(), 3);
  EXPECT_TRUE(w.lengthMismatch());
  EXPECT_EQ(piecesOf(w), std::vector<std::string>{"ab"});
}

TEST(ResponseWriterTest, ResetForgetsTheLastReply) {
  const Request get = request("GET");
  ResponseWriter w;
  w.Reset(get);
  w.header().Set("X-A", "1");
  // Leaves a due head, a count and a stored piece behind, so that Reset has something to clear.
  w.Write(std::string(5000, 'x'));
  w.End();
  w.Reset(get);
  // With no write at all, the second reply is one empty piece, and its snapshot comes from the
  // emptied header map.
  w.End();
  EXPECT_FALSE(w.headDue());
  EXPECT_FALSE(w.snapshot().Has("X-A"));
  EXPECT_EQ(w.written(), 0);
  EXPECT_EQ(piecesOf(w), std::vector<std::string>{""});
}

}  // namespace
}  // namespace lib::http
