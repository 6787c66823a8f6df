/*
 * Records a handler's reply and cuts its body into pieces as the reply buffer fills. Write counts
 * and checks the bytes, keep() stores them, and passOn() marks where a piece ends; kept_ minus
 * passed_ is what still waits in the buffer. Reset must come before a reply and End after it.
 */
#include "lib/http/proto/response_writer.h"

#include "lib/http/proto/token.h"

namespace lib::http {

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void ResponseWriter::Reset(const Request& r) {
  isHead_ = r.method == "HEAD";
  wroteHeader_ = ended_ = headDue_ = false;
  status_ = 0;
  header_.Clear();
  snapshot_.Clear();
  declaredLength_ = -1;
  written_ = 0;
  body_.clear();
  pieces_.clear();
  kept_ = passed_ = 0;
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
  return BodyAllowedForStatus(status_);
}

ResponseWriter::WriteResult ResponseWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteStatus(200);
  if (data.empty()) return {};
  if (!bodyAllowed()) return {0, false};
  written_ += static_cast<long long>(data.size());
  // The count has already grown, so a refused write still shows as a mismatch: with 3 declared,
  // "ab" then "cd" gives 4.
  if (declaredLength_ != -1 && written_ > declaredLength_) return {0, false};

  const std::size_t total = data.size();
  // The reply buffer's rule: what does not fit goes on, a full buffer first.
  for (;;) {
    const std::size_t buffered = kept_ - passed_;
    // An exactly full buffer still waits. With 2000 bytes waiting, a write of 1000 gives 48 to
    // complete a piece and leaves 952.
    if (data.size() <= kReplyBufferBytes - buffered) break;
    if (buffered == 0) {
      keep(data);
      passOn();
      return {total, true};
    }
    const std::size_t room = kReplyBufferBytes - buffered;
    keep(data.substr(0, room));
    data.remove_prefix(room);
    passOn();
  }
  keep(data);
  return {total, true};
}

void ResponseWriter::End() {
  if (!wroteHeader_) WriteStatus(200);
  if (ended_) return;
  ended_ = true;
  // A reply whose head was not due yet is one piece, empty or not.
  if (!headDue_ || kept_ > passed_) passOn();
}

std::string_view ResponseWriter::piece(std::size_t i) const {
  // HEAD stores no bytes, so the recorded offsets would lie beyond the end of body_.
  if (isHead_) return {};
  const std::size_t begin = i == 0 ? 0 : pieces_[i - 1];
  return std::string_view(body_).substr(begin, pieces_[i] - begin);
}

bool ResponseWriter::lengthMismatch() const {
  return !isHead_ && declaredLength_ != -1 && bodyAllowed() && declaredLength_ != written_;
}

void ResponseWriter::keep(std::string_view data) {
  kept_ += data.size();
  if (!isHead_) body_.append(data);
}

void ResponseWriter::passOn() {
  // End sets ended_ first, so its own last piece does not make the head due.
  if (!ended_) headDue_ = true;
  passed_ = kept_;
  pieces_.push_back(passed_);
}

}  // namespace lib::http
