#include "lib/http/proto/reply_framing.h"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "lib/http/proto/reason_phrase.h"
#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

// The keep-alive decision, settled field by field before the head is written.
struct Decision {
  bool closeAfter = false;
  bool offerKeepAlive = false;    // an HTTP/1.0 request asked for keep-alive, and may have it
  bool keepAliveRefused = false;  // a rule of the request closes: the offer is withdrawn
  bool stopping = false;          // the stop closes: the handler's Connection field goes
  bool forceCloseLine = false;    // "Connection: close" whatever the request's version
  bool sendLength = false;        // the head gets a Content-Length computed here
  long long length = -1;          // the reply's Content-Length once known, or -1
};

// Which of the handler's fields stay out of the head.
struct Dropped {
  bool length = false;
  bool type = false;
  bool connection = false;
};

bool dropped(std::string_view name, const Dropped& d) {
  return name == "Transfer-Encoding" || (d.length && name == "Content-Length") ||
         (d.type && name == "Content-Type") || (d.connection && name == "Connection");
}

// Copies text to p and returns the position after it.
char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* putNumber(char* p, long long v) {
  return std::to_chars(p, p + 20, v).ptr;
}

// A field value as it goes on the wire: surrounding white space trimmed, CR and LF turned into
// spaces, so a value can never start a new header line.
char* putFieldValue(char* p, std::string_view v) {
  v = TrimWhitespace(v);
  char* start = p;
  p = put(p, v);
  if (std::memchr(start, '\r', v.size()) == nullptr &&
      std::memchr(start, '\n', v.size()) == nullptr)
    return p;
  for (char* q = start; q != p; ++q) {
    if (*q == '\r' || *q == '\n') *q = ' ';
  }
  return p;
}

struct HeadLines {
  std::string_view date;
  long long length = -1;  // a computed Content-Length, or -1
  std::string_view connection;
  bool chunked = false;
};

void appendHead(const RequestFacts& req, const ResponseWriter& w, const Dropped& d,
                const HeadLines& lines, std::string& out) {
  const Header& fields = w.snapshot();
  // The fields in byte-wise order of their names; values of one name keep theirs. Replies
  // carry a handful of fields, so an insertion sort on the stack is the cheapest.
  constexpr std::size_t kInlineFields = 32;
  std::array<std::uint16_t, kInlineFields> inlineOrder;
  std::vector<std::uint16_t> bigOrder;
  std::uint16_t* order = inlineOrder.data();
  if (fields.size() > kInlineFields) {
    bigOrder.resize(fields.size());
    order = bigOrder.data();
  }
  std::size_t n = 0;
  std::size_t bound = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (dropped(fields[i].name, d) || !IsToken(fields[i].name)) continue;
    std::size_t j = n++;
    while (j > 0 && fields[i].name < fields[order[j - 1]].name) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<std::uint16_t>(i);
    bound += fields[i].name.size() + fields[i].value.size() + 4;
  }

  const int status = w.status();
  const std::string_view text = ReasonPhrase(status);
  constexpr std::size_t kFixedBound = 256;  // status line, Date, lengths, Connection, coding
  // Heads are assembled on the stack and appended in one piece; a huge one goes to the heap.
  constexpr std::size_t kStackHeadBytes = 1024;
  char stackHead[kStackHeadBytes];
  std::string heapHead;
  char* const begin = bound + text.size() + kFixedBound <= kStackHeadBytes
                          ? stackHead
                          : (heapHead.resize(bound + text.size() + kFixedBound), heapHead.data());
  char* p = begin;

  p = put(p, req.VersionAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  p = putNumber(p, status);
  *p++ = ' ';
  if (text.empty()) {
    p = putNumber(put(p, "status code "), status);
  } else {
    p = put(p, text);
  }
  p = put(p, "\r\n");
  bool hasDate = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Header::Field& f = fields[order[i]];
    hasDate = hasDate || f.name == "Date";
    p = put(p, f.name);
    p = put(p, ": ");
    p = putFieldValue(p, f.value);
    p = put(p, "\r\n");
  }
  if (!hasDate) p = put(put(put(p, "Date: "), lines.date), "\r\n");
  if (lines.length != -1) p = put(putNumber(put(p, "Content-Length: "), lines.length), "\r\n");
  if (!lines.connection.empty()) p = put(put(put(p, "Connection: "), lines.connection), "\r\n");
  if (lines.chunked) p = put(p, "Transfer-Encoding: chunked\r\n");
  p = put(p, "\r\n");
  out.append(begin, static_cast<std::size_t>(p - begin));
}

void appendPiece(std::string_view piece, bool chunked, std::string& out) {
  if (piece.empty()) return;
  if (!chunked) {
    out.append(piece);
    return;
  }
  char size[16];
  out.append(size, std::to_chars(size, size + sizeof size, piece.size(), 16).ptr);
  out.append("\r\n");
  out.append(piece);
  out.append("\r\n");
}

}  // namespace

BodyFate FateOf(BodyDrop::Status status) {
  switch (status) {
    case BodyDrop::Status::kDone:
      return BodyFate::kDone;
    case BodyDrop::Status::kMore:
      return BodyFate::kMore;
    case BodyDrop::Status::kTooLong:
      return BodyFate::kTooLong;
    case BodyDrop::Status::kBroken:
      break;
  }
  return BodyFate::kBroken;
}

Framing FrameReply(const FramingFacts& facts, std::string& out) {
  const RequestFacts& r = facts.request;
  const ResponseWriter& w = facts.reply;
  const Header& fields = w.snapshot();
  const bool allowed = BodyAllowedForStatus(w.status());
  const bool is11 = r.VersionAtLeast(1, 1);
  // The handler's fields that the rules read, found in one pass.
  const Header::Field* connection = nullptr;  // the first Connection field
  const Header::Field* coding = nullptr;      // the first Transfer-Encoding field
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Header::Field& f = fields[i];
    if (connection == nullptr && f.name == "Connection") connection = &f;
    if (coding == nullptr && f.name == "Transfer-Encoding") coding = &f;
  }
  const std::string_view connectionValue =
      connection != nullptr ? std::string_view(connection->value) : std::string_view();
  Decision d;
  d.length = w.declaredLength();

  // 1 and 2.
  if (facts.stopping) d.stopping = d.closeAfter = true;
  if (r.closes) d.closeAfter = d.keepAliveRefused = true;
  // 5a: a handler that returned before any byte went on has told the whole length.
  if (w.ended() && !w.headDue() && coding == nullptr && allowed && d.length == -1 &&
      (!w.isHead() || w.written() > 0)) {
    d.length = w.written();
    d.sendLength = true;
  }
  // 3. A request that lists close beside keep-alive did not ask for keep-alive unambiguously:
  // close wins.
  if (r.asksClose) d.closeAfter = d.keepAliveRefused = true;
  const bool wants10KeepAlive = r.major == 1 && r.minor == 0 && r.asksKeepAlive;
  if (wants10KeepAlive && (w.isHead() || d.length != -1 || !allowed)) {
    d.offerKeepAlive = connection == nullptr;
  } else if (!is11) {
    d.closeAfter = true;
  }
  // 4.
  if (connectionValue == "close") d.closeAfter = true;
  // 6.
  if (!d.closeAfter) {
    switch (facts.body) {
      case BodyFate::kDone:
        break;
      case BodyFate::kUnsettled:
        return {.settleBody = true};
      case BodyFate::kTooLong:
        d.forceCloseLine = d.closeAfter = true;
        break;
      case BodyFate::kMore:
      case BodyFate::kBroken:
        d.closeAfter = d.keepAliveRefused = true;
        break;
    }
  }

  // 5b: the framing of a body of unknown length.
  Framing framing;
  Dropped drop;
  if (!allowed) {
    drop.length = true;
    drop.type = w.status() == 304;
  }
  if (w.isHead() || !allowed || d.length != -1) {
    // The length is known, or there is no body: no transfer coding.
  } else if (is11 && (coding == nullptr || coding->value != "identity")) {
    framing.chunked = true;
    drop.length = true;
  } else {
    // HTTP/1.0 has no chunked coding, and a handler may ask for none: the end of the body is
    // the end of the connection.
    d.closeAfter = framing.endsByClose = true;
  }

  // A rule that closes the connection withdraws the offer; a stop does not, and its 1.0 reply
  // keeps the line although the connection closes.
  HeadLines lines{facts.date, d.sendLength ? d.length : -1, {}, framing.chunked};
  if (d.offerKeepAlive && !d.keepAliveRefused) lines.connection = "keep-alive";
  if (d.forceCloseLine) {
    drop.connection = true;
    lines.connection = "close";
  } else if (d.closeAfter && (d.stopping || !HasToken(connectionValue, "close"))) {
    drop.connection = true;
    if (is11) lines.connection = "close";
  }
  appendHead(r, w, drop, lines, out);

  if (!w.isHead()) {
    for (std::size_t i = 0; i < w.pieceCount(); ++i)
      appendPiece(w.piece(i), framing.chunked, out);
    if (framing.chunked && w.ended()) out.append("0\r\n\r\n");
  }
  framing.closeAfter = d.closeAfter || (w.ended() && w.lengthMismatch());
  return framing;
}

}  // namespace lib::http
