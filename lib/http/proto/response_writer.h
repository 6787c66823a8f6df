// The reply object a handler writes through. It only keeps what the handler gives: the
// status, the fields as they were when the status was written, and the body in the pieces the
// reply buffer's rule cuts it into. How the reply is framed on the wire is decided afterwards,
// with the connection's facts, by FrameReply (reply_framing.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/proto/header.h"
#include "lib/http/proto/request.h"

namespace lib::http {

// Size of the buffer that holds a reply body until the handler returns (or it overflows).
inline constexpr std::size_t kReplyBufferBytes = 2048;

// 1xx, 204 and 304 replies carry no body (RFC 9110, section 6.4.1).
bool BodyAllowedForStatus(int status);

class ResponseWriter {
 public:
  struct WriteResult {
    std::size_t n = 0;
    bool ok = true;
  };

  // Starts the reply to r, forgetting the last one; storage is kept for reuse.
  void Reset(const Request& r);

  // The header map; changes after WriteStatus do not reach the client.
  Header& header() { return header_; }

  // Records status (100 to 999) and takes the header snapshot. Later calls are ignored.
  void WriteStatus(int status);

  // Appends body bytes (a HEAD reply counts them and keeps none). Writes status 200 first if
  // no status was written.
  WriteResult Write(std::string_view data);

  // The handler has returned: status 200 if none was written, and what is left in the reply
  // buffer becomes the last piece.
  void End();

  // What the framing reads.
  int status() const { return status_; }
  const Header& snapshot() const { return snapshot_; }
  bool isHead() const { return isHead_; }
  bool ended() const { return ended_; }
  // The body outgrew the reply buffer while the handler ran: its head was due before the
  // handler returned, so its length was not known then.
  bool headDue() const { return headDue_; }
  // The reply's Content-Length as the handler declared it, or -1.
  long long declaredLength() const { return declaredLength_; }
  // Body bytes the handler wrote (counted for HEAD too).
  long long written() const { return written_; }
  // The body's pieces, in order: each went on as one piece (one chunk when chunked). Before
  // End, only those that overflowed the buffer; empty views for a HEAD reply.
  std::size_t pieceCount() const { return pieces_.size(); }
  std::string_view piece(std::size_t i) const;
  // True when the reply declared a Content-Length that its body did not match.
  bool lengthMismatch() const;

  // Frees the body's storage if it grew past bytes; it is kept otherwise, for the next reply.
  void FreeStorageOver(std::size_t bytes) {
    if (body_.capacity() > bytes) std::string().swap(body_);
  }

 private:
  bool bodyAllowed() const;
  void keep(std::string_view data);
  void passOn();

  bool isHead_ = false;
  bool wroteHeader_ = false;
  bool ended_ = false;
  bool headDue_ = false;
  int status_ = 0;
  Header header_;
  Header snapshot_;
  long long declaredLength_ = -1;
  long long written_ = 0;
  std::string body_;                 // the pieces, one after another (nothing for HEAD)
  std::vector<std::size_t> pieces_;  // where each piece ends in the body
  std::size_t kept_ = 0;             // body bytes taken (counted for HEAD too)
  std::size_t passed_ = 0;           // of those, in pieces so far
};

}  // namespace lib::http
