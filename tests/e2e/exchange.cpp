/*
 * Builds the requests and expected replies that tests compare byte for byte, and runs an exchange:
 * dial, send, read as many bytes as the expected reply holds, then judge the ending.
 * ExpectExchange passes its connection to ExpectEnding, which needs the reply read in full,
 * because it takes a leftover byte as a failure. Dates are masked before comparing, so expected
 * texts carry the masked value.
 */
#include "tests/e2e/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace e2e {
namespace {

// The server sends FIN together with, or right behind, the last reply byte.
constexpr milliseconds kPromptEof{250};
// A socket closed at once is gone after one probe round trip; a lingering one after ~500 ms.
constexpr milliseconds kPromptGone{250};
constexpr milliseconds kLingerMin{400};
constexpr milliseconds kLingerMax{1500};

}  // namespace

std::string Reply(std::string_view statusLine, const std::vector<std::string>& fields,
                  std::string_view body) {
  std::string out(statusLine);
  out += "\r\n";
  for (const auto& f : fields)
    out.append(f).append("\r\n");
  out += "\r\n";
  out += body;
  return out;
}

std::string GetRequest(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: e2e\r\n" + std::string(extra) + "\r\n";
}

std::string PostRequest(std::string_view target, std::string_view fields, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: e2e\r\n" + std::string(fields) +
         "\r\n" + std::string(body);
}

Conn Connect(uint16_t port) {
  Conn conn = Conn::Dial(port);
  EXPECT_TRUE(conn.Ok()) << "connect: " << std::strerror(conn.Error());
  return conn;
}

// The 19 in Content-Length counts the body below: 18 characters and the line feed.
std::string MethodNotAllowed(std::string_view statusVersion, std::string_view connectionLine) {
  std::vector<std::string> fields = {"Allow: GET, HEAD", "Content-Type: text/plain; charset=utf-8",
                                     "X-Content-Type-Options: nosniff", kDate,
                                     "Content-Length: 19"};
  // Goes last because the comparison covers field order too.
  if (!connectionLine.empty()) fields.emplace_back(connectionLine);
  return Reply(std::string(statusVersion) + " 405 Method Not Allowed", fields,
               "Method Not Allowed\n");
}

void ExpectEnding(Conn& conn, After after) {
  if (after == After::kStaysOpen) {
    // A send can succeed although the server has already closed; only the reply read next proves
    // the connection is alive.
    ASSERT_TRUE(conn.Send(kHealthRequest)) << "connection no longer takes bytes";
    ReadResult next = conn.Read(kHealth.size());
    EXPECT_EQ(MaskDates(next.data), kHealth)
        << "a further request on the connection; the read ended by " << Name(next.end);
    return;
  }
  ReadResult rest = conn.ReadUntilClose();
  EXPECT_EQ(rest.data, "") << "bytes after the reply";
  ASSERT_EQ(rest.end, End::kEof) << "want EOF after the reply, got " << Name(rest.end);
  EXPECT_LT(rest.elapsed, kPromptEof)
      << "EOF came " << Seconds(rest.elapsed) << " s after the reply";
  if (after == After::kEof) return;

  // The clock starts here, just after EOF was seen. The 3 s cap lies well above kLingerMax, so a
  // late close is reported with its time.
  std::optional<Clock::duration> gone = conn.TimeUntilGone(milliseconds(3000));
  ASSERT_TRUE(gone.has_value()) << "the server kept the half-closed socket for over 3 s";
  if (after == After::kCloses) {
    EXPECT_LT(*gone, kPromptGone) << "socket gone " << Seconds(*gone) << " s after EOF";
  } else {
    EXPECT_GE(*gone, kLingerMin) << "socket gone " << Seconds(*gone) << " s after EOF";
    EXPECT_LE(*gone, kLingerMax) << "socket gone " << Seconds(*gone) << " s after EOF";
  }
}

void ExpectExchange(uint16_t port, const Exchange& x) {
  SCOPED_TRACE(x.name);
  Conn conn = Conn::Dial(port);
  ASSERT_TRUE(conn.Ok()) << "connect: " << std::strerror(conn.Error());
  ASSERT_TRUE(conn.Send(x.request)) << "send: " << std::strerror(conn.Error());
  // Asking for just the expected length lets a connection that stays open return at once instead
  // of running into the timeout.
  ReadResult reply = conn.Read(x.reply.size());
  // Only a read that stopped on its byte count can have more behind it.
  if (MaskDates(reply.data) != x.reply && reply.end == End::kCount) {
    // Show the whole of a longer or different reply, not just its first bytes.
    reply.data += conn.Read(kUntilClose, milliseconds(300)).data;
  }
  ASSERT_EQ(MaskDates(reply.data), x.reply) << "the read ended by " << Name(reply.end);
  ExpectEnding(conn, x.after);
}

void ExpectExchangesAtOnce(uint16_t port, const std::vector<Exchange>& rows) {
  std::vector<std::thread> threads;
  // The threads hold references into rows, so they must all be joined before this returns.
  for (const Exchange& row : rows)
    threads.emplace_back([port, &row] { ExpectExchange(port, row); });
  for (std::thread& t : threads)
    t.join();
}

}  // namespace e2e
