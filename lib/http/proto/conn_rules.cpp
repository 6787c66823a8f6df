#include "lib/http/proto/conn_rules.h"

#include "lib/http/proto/direct_reply.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/token.h"

namespace lib::http {

Expectation ExpectationOf(const Request& req) {
  const std::string_view expect = req.Get("Expect");
  if (expect.empty()) return Expectation::kNone;
  if (!HasToken(expect, "100-continue")) return Expectation::kRefused;
  return req.VersionAtLeast(1, 1) && req.HasBody() ? Expectation::kContinueUnsent
                                                   : Expectation::kNone;
}

bool IsServerOptions(const Request& req) {
  return req.method == "OPTIONS" && req.target == "*";
}

std::uint64_t BodyDropLimit(const Request& req) {
  return IsServerOptions(req) ? kMaxOptionsBodyBytes : kMaxDroppedBodyBytes;
}

bool RequestClosesConnection(const Request& req, Expectation expectation) {
  // The client was told nothing about the body it offered: it may still send it, or may be
  // waiting for the go-ahead; either way what comes next need not be a request.
  if (expectation == Expectation::kContinueUnsent) return true;
  // The cleartext HTTP/2 preface is answered, and the connection ends.
  if (req.method == "PRI" && req.major == 2 && req.header.empty()) return true;
  return req.untrustedFraming;
}

RequestFacts FactsOf(const Request& req) {
  RequestFacts f;
  f.major = static_cast<std::uint8_t>(req.major);
  f.minor = static_cast<std::uint8_t>(req.minor);
  f.head = req.method == "HEAD";
  f.post = req.method == "POST";
  f.serverOptions = IsServerOptions(req);
  // Keep-alive is asked for only where it is not the default.
  bool first = req.major == 1 && req.minor == 0;
  for (const HeaderField& field : req.header) {
    if (field.name != "Connection") continue;
    if (first) f.asksKeepAlive = HasToken(field.value, "keep-alive");
    first = false;
    // A request that lists close beside keep-alive did not ask for keep-alive unambiguously.
    if (HasToken(field.value, "close")) f.asksClose = true;
  }
  f.expectation = ExpectationOf(req);
  f.closes = RequestClosesConnection(req, f.expectation);
  return f;
}

Ending EndingAfterReply(const ReplyFacts& facts) {
  if (!facts.closeAfterReply) return Ending::kKeep;
  if (facts.peerEnded) return Ending::kClose;
  // A body still on its way, or requests sent behind this one: closing with them unread would
  // reset the connection, and the reset may destroy the reply before the peer has read it.
  if (!facts.bodyDone || facts.unread > 0) return Ending::kLinger;
  return Ending::kClose;
}

Ending EndingAfterHeadError(HeadError error, bool peerEnded) {
  // The rest of a head that cannot be read may still be arriving.
  if (DirectReply(error).empty() || peerEnded) return Ending::kClose;
  return Ending::kLinger;
}

}  // namespace lib::http
