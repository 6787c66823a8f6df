// What the server decides on its own around a request, from its head and the facts of the
// exchange: the Expect field, its own "OPTIONS *" reply, how much unread body it drops, the
// rules that close the connection, and how a connection ends. No I/O: the connection task
// performs what these decide.
//
// A request's texts are views into the connection's read buffer, which the request's body and
// the next request are read into: what the reply needs of the request is taken out of it once,
// when its head has been read (RequestFacts), and owned by the connection from then on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/request.h"

namespace lib::http {

// How the "Expect" field of a request is answered (RFC 9110, section 10.1.1).
enum class Expectation {
  kNone,            // no field, or 100-continue where it has no effect
  kContinueUnsent,  // 100-continue with a body over HTTP/1.1: no handler asks for the body, so
                    // the interim reply is never sent and the body may never come
  kRefused,         // any other expectation: 417, and the connection closes
};
Expectation ExpectationOf(const Request& req);

// True for the general "OPTIONS *" request, which the server answers itself.
bool IsServerOptions(const Request& req);

// The most bytes of the request's unread body, framing included, that are read and dropped to
// keep the connection; a longer body closes it.
std::uint64_t BodyDropLimit(const Request& req);

// The request's own reasons to close the connection after its reply, settled before the reply's
// head: the cleartext HTTP/2 preface, framing that an intermediary may have read otherwise, and
// a body that was asked to wait for an interim reply that never came (whether or not the body
// came anyway, on every route: the server's own "OPTIONS *" reply reads it too).
bool RequestClosesConnection(const Request& req, Expectation expectation);

// What the reply and the connection need to know of a request once its head has been read:
// small, owned, and with no view into the bytes it was read from, so that it stays true while
// the body is read into those bytes. FactsOf decides it from the head.
struct RequestFacts {
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
  bool head = false;           // HEAD: the reply's body is counted, not sent
  bool post = false;           // a POST: the next head may follow a stray CR LF
  bool serverOptions = false;  // "OPTIONS *", which the server answers itself
  bool asksClose = false;      // a Connection field lists "close"
  bool asksKeepAlive = false;  // HTTP/1.0: its first Connection field lists "keep-alive"
  bool closes = false;         // RequestClosesConnection
  Expectation expectation = Expectation::kNone;

  bool VersionAtLeast(int maj, int min) const {
    return major > maj || (major == maj && minor >= min);
  }
};
RequestFacts FactsOf(const Request& req);

// How a connection ends.
enum class Ending {
  kKeep,    // it waits for the next request
  kClose,   // it closes at once: nothing of the peer's can be left unread
  kLinger,  // it ends its sending side, reads and drops for a bounded time, then closes
};

// What is known when a reply has been sent.
struct ReplyFacts {
  bool closeAfterReply = false;  // a rule closes the connection after this reply
  bool bodyDone = true;          // the request body was read to its end, or there was none
  bool peerEnded = false;        // the peer ended its input or a read failed
  std::size_t unread = 0;        // bytes received and not yet used (the next request's)
};
Ending EndingAfterReply(const ReplyFacts& facts);

// How a connection ends after a head that could not be read; peerEnded as above.
Ending EndingAfterHeadError(HeadError error, bool peerEnded);

}  // namespace lib::http
