// How a reply goes on the wire, decided once the handler is done with it: whether the
// connection is kept, the head's bytes, and how the body is framed. A pure function of the
// facts of the request, of the reply and of the connection; no I/O and no clock (the date is a
// fact too).
//
// The rules, applied in the order 1, 2, 5a, 3, 4, 6, 5b (rule 3 needs to know whether 5a
// found the length):
//   1. the stop closes every connection after its reply;
//   2. the request's own reasons to close (RequestFacts::closes: an unanswered 100-continue,
//      the cleartext HTTP/2 preface, framing that cannot be trusted);
//   3. the request's Connection field: "close" closes; HTTP/1.0 keeps the connection only when
//      it asks for keep-alive and the reply's end is known without a close;
//   4. the handler's own "Connection: close";
//   5. the reply's length: (a) a handler done before its body outgrew the reply buffer gets a
//      computed Content-Length; (b) otherwise HTTP/1.1 is chunked and HTTP/1.0 ends by the
//      close;
//   6. the unread request body, when nothing above closes: settled first (read and dropped
//      within its limits, or only what is buffered when the head could not wait), then a body
//      too long closes with "Connection: close" said to any version, and one cut short closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/proto/body_drop.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/response_writer.h"

namespace lib::http {

// What is known of the request's unread body when the head is decided.
enum class BodyFate : std::uint8_t {
  kDone,       // read to its end, or there was none
  kUnsettled,  // not read yet
  kMore,       // what had come was dropped, and more is to come
  kTooLong,    // it does not end within its limit or its time
  kBroken,     // its framing is broken, or the peer stopped sending it
};
BodyFate FateOf(BodyDrop::Status status);

struct FramingFacts {
  RequestFacts request;
  const ResponseWriter& reply;
  bool stopping = false;  // the server is stopping
  BodyFate body = BodyFate::kDone;
  std::string_view date;  // IMF-fixdate, for a reply without a Date field of its own
};

struct Framing {
  bool settleBody = false;   // nothing was written: settle the unread body, then frame again
  bool closeAfter = false;   // the connection closes after this reply
  bool endsByClose = false;  // the body has no length: only the close ends it
  bool chunked = false;
};

// Appends the reply's head and body, as framed, to out. A reply whose handler has not ended
// (it failed) gets only what had gone on before: the head and the pieces that overflowed.
Framing FrameReply(const FramingFacts& facts, std::string& out);

}  // namespace lib::http
