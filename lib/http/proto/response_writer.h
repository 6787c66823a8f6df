// The per-request reply object a handler writes through, and the framing of its reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/proto/header.h"
#include "lib/http/proto/request.h"

namespace lib::http {

// Size of the buffer that holds a reply body until the handler returns (or it overflows).
inline constexpr std::size_t kReplyBufferBytes = 2048;

class ResponseWriter;

// Told before the head of a reply is fixed, so the connection can apply the keep-alive rules
// that must be settled before the head is written.
class HeadObserver {
 public:
  virtual ~HeadObserver() = default;
  // Called once, before the reply's own keep-alive rules: mark what the connection knows
  // must close it (shutdown, Expect, framing).
  virtual void BeforeHead(ResponseWriter& w) = 0;
  // Called when the head is fixed while the handler still runs (its body outgrew the reply
  // buffer): settle an unread request body now, without waiting for the network.
  virtual void SettleBodyNow(ResponseWriter& w) = 0;
};

class ResponseWriter {
 public:
  struct WriteResult {
    std::size_t n = 0;
    bool ok = true;
  };

  // Starts the reply to r. Framed bytes are appended to *out; observer may be null.
  void Reset(const Request& r, std::string* out, HeadObserver* observer);

  // The header map; changes after WriteStatus do not reach the client.
  Header& header() { return header_; }

  // Records status (100 to 999) and takes the header snapshot. Later calls are ignored.
  void WriteStatus(int status);

  // Appends body bytes (a HEAD reply counts them and drops them). Writes status 200 first
  // if no status was written.
  WriteResult Write(std::string_view data);

  // Marks the handler as returned and, if the head is not fixed yet, settles the keep-alive
  // rules that the reply decides. The caller may then settle an unread request body (and
  // close the connection through the setters below) before it calls Finish.
  void EndHandler();

  // Ends the reply: calls EndHandler if it has not run, fixes the head if it is not fixed
  // yet, and appends what is left, with the chunked terminator when the reply is chunked.
  void Finish();

  // Marks the connection to be closed after this reply; when the head is not fixed yet, the
  // reply will carry "Connection: close" for a request of HTTP/1.1 or later, and no
  // "Connection: keep-alive" for one of HTTP/1.0.
  void SetCloseAfterReply() {
    closeAfterReply_ = true;
    keepAliveRefused_ = true;
  }
  // Switches keep-alive off for this reply, as a shutting-down server does: any Connection
  // field of the handler is dropped and the connection closes after the reply.
  void DisableKeepAlive() {
    keepAlivesDisabled_ = true;
    closeAfterReply_ = true;
  }
  // Closes after the reply and says "Connection: close" whatever the request's version, as
  // for a request body too long to read and drop.
  void ForceConnectionClose() {
    forceCloseLine_ = true;
    closeAfterReply_ = true;
  }

  bool closeAfterReply() const { return closeAfterReply_; }
  bool headFixed() const { return headFixed_; }
  int status() const { return status_; }
  // True when the reply declared a Content-Length that its body did not match.
  bool lengthMismatch() const;
  // For an HTTP/1.0 request: the reply has no length, so only the close ends the body.
  bool endsByClose() const { return endsByClose_; }
  const Header& snapshot() const { return snapshot_; }

 private:
  void decide(std::size_t firstPiece);
  void fixHead(std::size_t firstPiece);
  void passOn(std::string_view data);
  bool bodyAllowed() const;
  void appendHead(bool chunked);

  const Request* req_ = nullptr;
  std::string* out_ = nullptr;
  HeadObserver* observer_ = nullptr;

  Header header_;
  Header snapshot_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool handlerDone_ = false;
  bool headFixed_ = false;
  bool decided_ = false;             // the keep-alive rules of the reply are settled
  bool sendLength_ = false;          // the head gets a Content-Length the server computed
  std::string_view connectionLine_;  // "keep-alive" for HTTP/1.0, "close", or empty
  bool offerKeepAlive_ = false;      // an HTTP/1.0 request asked for keep-alive, and may have it
  bool keepAliveRefused_ = false;    // a rule closes the connection after this reply
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool keepAlivesDisabled_ = false;
  bool forceCloseLine_ = false;
  bool endsByClose_ = false;
  bool isHead_ = false;
  long long declaredLength_ = -1;  // the reply's Content-Length once known, or -1
  long long written_ = 0;          // body bytes the handler wrote
  char buffer_[kReplyBufferBytes];
  std::size_t buffered_ = 0;
};

}  // namespace lib::http
