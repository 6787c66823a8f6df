#include "lib/http/proto/response_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "lib/http/proto/date.h"
#include "lib/http/proto/reason_phrase.h"
#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

// 1xx, 204 and 304 replies carry no body (RFC 9110, section 6.4.1).
bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void appendNumber(std::string& out, long long v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void ResponseWriter::Reset(const Request& r, std::string* out, HeadObserver* observer) {
  req_ = &r;
  out_ = out;
  observer_ = observer;
  header_.Clear();
  snapshot_.Clear();
  status_ = 0;
  wroteHeader_ = handlerDone_ = headFixed_ = decided_ = sendLength_ = chunking_ = false;
  connectionLine_ = {};
  offerKeepAlive_ = keepAliveRefused_ = false;
  closeAfterReply_ = keepAlivesDisabled_ = forceCloseLine_ = endsByClose_ = false;
  isHead_ = r.method == "HEAD";
  declaredLength_ = -1;
  written_ = 0;
  buffered_ = 0;
}

void ResponseWriter::WriteStatus(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  snapshot_.CopyFrom(header_);
  if (snapshot_.Has("Content-Length")) {
    std::int64_t n = 0;
    if (ParseLength(TrimWhitespace(snapshot_.Get("Content-Length")), n)) {
      declaredLength_ = n;
    } else {
      snapshot_.Remove("Content-Length");
    }
  }
}

bool ResponseWriter::bodyAllowed() const {
  return bodyAllowedForStatus(status_);
}

ResponseWriter::WriteResult ResponseWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteStatus(200);
  if (data.empty()) return {};
  if (!bodyAllowed()) return {0, false};
  written_ += static_cast<long long>(data.size());
  if (declaredLength_ != -1 && written_ > declaredLength_) return {0, false};

  const std::size_t total = data.size();
  // The reply buffer's rule: what does not fit goes on, a full buffer first.
  while (data.size() > kReplyBufferBytes - buffered_) {
    if (buffered_ == 0) {
      passOn(data);
      return {total, true};
    }
    const std::size_t room = kReplyBufferBytes - buffered_;
    std::memcpy(buffer_ + buffered_, data.data(), room);
    buffered_ = kReplyBufferBytes;
    data.remove_prefix(room);
    passOn({buffer_, buffered_});
    buffered_ = 0;
  }
  std::memcpy(buffer_ + buffered_, data.data(), data.size());
  buffered_ += data.size();
  return {total, true};
}

void ResponseWriter::passOn(std::string_view data) {
  if (!headFixed_) fixHead(data.size());
  if (isHead_ || data.empty()) return;  // a HEAD reply counts its body and drops it
  if (chunking_) {
    appendNumber(*out_, static_cast<long long>(data.size()), 16);
    out_->append("\r\n");
    out_->append(data);
    out_->append("\r\n");
  } else {
    out_->append(data);
  }
}

void ResponseWriter::EndHandler() {
  if (!wroteHeader_) WriteStatus(200);
  handlerDone_ = true;
  if (!headFixed_ && !decided_) decide(buffered_);
}

void ResponseWriter::Finish() {
  if (!handlerDone_) EndHandler();
  if (!headFixed_ || buffered_ > 0) passOn({buffer_, buffered_});
  buffered_ = 0;
  if (chunking_ && !isHead_) out_->append("0\r\n\r\n");
}

bool ResponseWriter::lengthMismatch() const {
  return !isHead_ && declaredLength_ != -1 && bodyAllowed() && declaredLength_ != written_;
}

void ResponseWriter::decide(std::size_t firstPiece) {
  decided_ = true;
  if (observer_ != nullptr) observer_->BeforeHead(*this);
  const Request& r = *req_;
  const bool allowed = bodyAllowed();

  // A handler that has returned before any byte went on has told us the whole length.
  if (handlerDone_ && !snapshot_.Has("Transfer-Encoding") && allowed && declaredLength_ == -1 &&
      (!isHead_ || firstPiece > 0)) {
    declaredLength_ = static_cast<long long>(firstPiece);
    sendLength_ = true;
  }
  const bool hasLength = declaredLength_ != -1;

  // HTTP/1.0 keeps the connection only when asked and when the reply's end is known without
  // a close; HTTP/1.1 unless the request says "close".
  const bool is11 = r.VersionAtLeast(1, 1);
  const bool wants10KeepAlive =
      r.major == 1 && r.minor == 0 && HasToken(r.Get("Connection"), "keep-alive");
  bool wantsClose = false;
  for (const HeaderField& f : r.header) {
    if (f.name == "Connection" && HasToken(f.value, "close")) wantsClose = true;
  }
  // A request that lists close beside keep-alive did not ask for keep-alive unambiguously:
  // close wins.
  if (wantsClose) SetCloseAfterReply();
  if (wants10KeepAlive && (isHead_ || hasLength || !allowed)) {
    offerKeepAlive_ = !snapshot_.Has("Connection");
  } else if (!is11) {
    closeAfterReply_ = true;
  }
  if (snapshot_.Get("Connection") == "close") closeAfterReply_ = true;
}

void ResponseWriter::fixHead(std::size_t firstPiece) {
  if (!decided_) decide(firstPiece);
  if (!handlerDone_ && observer_ != nullptr) observer_->SettleBodyNow(*this);
  headFixed_ = true;
  const bool is11 = req_->VersionAtLeast(1, 1);
  const bool allowed = bodyAllowed();
  const bool hasTE = snapshot_.Has("Transfer-Encoding");

  if (!allowed) {
    snapshot_.Remove("Content-Length");
    if (status_ == 304) snapshot_.Remove("Content-Type");
  }
  bool chunked = false;
  if (isHead_ || !allowed || declaredLength_ != -1) {
    // The length is known, or there is no body: no transfer coding.
  } else if (is11) {
    if (hasTE && snapshot_.Get("Transfer-Encoding") == "identity") {
      closeAfterReply_ = true;
      endsByClose_ = true;
    } else {
      chunked = true;
      chunking_ = true;
      snapshot_.Remove("Content-Length");
    }
  } else {
    // HTTP/1.0 has no chunked coding: the end of the body is the end of the connection.
    closeAfterReply_ = true;
    endsByClose_ = true;
  }
  snapshot_.Remove("Transfer-Encoding");

  // A rule that closes the connection withdraws the offer; a stop does not, and its 1.0 reply
  // keeps the line although the connection closes.
  if (offerKeepAlive_ && !keepAliveRefused_) connectionLine_ = "keep-alive";
  if (forceCloseLine_) {
    snapshot_.Remove("Connection");
    connectionLine_ = "close";
  } else if (closeAfterReply_ &&
             (keepAlivesDisabled_ || !HasToken(snapshot_.Get("Connection"), "close"))) {
    snapshot_.Remove("Connection");
    if (is11) connectionLine_ = "close";
  }
  appendHead(chunked);
}

namespace {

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
  for (char* q = start; q != p; ++q) {
    if (*q == '\r' || *q == '\n') *q = ' ';
  }
  return p;
}

}  // namespace

void ResponseWriter::appendHead(bool chunked) {
  // The snapshot's fields in byte-wise order of their names; values of one name keep theirs.
  // Replies carry a handful of fields, so an insertion sort on the stack is the cheapest.
  constexpr std::size_t kInlineFields = 32;
  std::array<std::uint16_t, kInlineFields> inlineOrder;
  std::vector<std::uint16_t> bigOrder;
  const std::size_t n = snapshot_.size();
  std::uint16_t* order = inlineOrder.data();
  if (n > kInlineFields) {
    bigOrder.resize(n);
    order = bigOrder.data();
  }
  std::size_t bound = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    while (j > 0 && snapshot_[i].name < snapshot_[order[j - 1]].name) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<std::uint16_t>(i);
    bound += snapshot_[i].name.size() + snapshot_[i].value.size() + 4;
  }

  const std::string_view text = ReasonPhrase(status_);
  constexpr std::size_t kFixedBound = 256;  // status line, Date, lengths, Connection, coding
  // Heads are assembled on the stack and appended in one piece; a huge one goes to the heap.
  constexpr std::size_t kStackHeadBytes = 1024;
  char stackHead[kStackHeadBytes];
  std::string heapHead;
  char* const begin = bound + text.size() + kFixedBound <= kStackHeadBytes
                          ? stackHead
                          : (heapHead.resize(bound + text.size() + kFixedBound), heapHead.data());
  char* p = begin;

  p = put(p, req_->VersionAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  p = putNumber(p, status_);
  *p++ = ' ';
  if (text.empty()) {
    p = putNumber(put(p, "status code "), status_);
  } else {
    p = put(p, text);
  }
  p = put(p, "\r\n");
  bool hasDate = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Header::Field& f = snapshot_[order[i]];
    if (!IsToken(f.name)) continue;
    hasDate = hasDate || f.name == "Date";
    p = put(p, f.name);
    p = put(p, ": ");
    p = putFieldValue(p, f.value);
    p = put(p, "\r\n");
  }
  if (!hasDate) p = put(put(put(p, "Date: "), CurrentHttpDate()), "\r\n");
  if (sendLength_) p = put(putNumber(put(p, "Content-Length: "), declaredLength_), "\r\n");
  if (!connectionLine_.empty()) p = put(put(put(p, "Connection: "), connectionLine_), "\r\n");
  if (chunked) p = put(p, "Transfer-Encoding: chunked\r\n");
  p = put(p, "\r\n");
  out_->append(begin, static_cast<std::size_t>(p - begin));
}

}  // namespace lib::http
