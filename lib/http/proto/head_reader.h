// Reading one HTTP/1.1 request head out of buffered bytes (RFC 9112, sections 2 to 6).
//
// ReadHead is a pure function: bytes and flags in; complete, need more, or a named error out.
// The connection owns the socket, the byte budget and the deadlines; it calls ReadHead after
// each read with everything buffered so far and turns a HeadError into its reply.
//
// Errors are reported as soon as a complete line shows them; the checks that need the whole
// head (Host count, body framing, version, Host) run once the empty line has arrived. A call
// that returns kNeedMore leaves buf unchanged; a call that finds the head complete may rewrite
// the head's bytes in place (canonical field names, folded lines joined).
#pragma once

#include <cstddef>
#include <span>

#include "lib/http/proto/request.h"

namespace lib::http {

// Named outcomes: each maps to exactly one reply in one place (the connection), not here.
enum class HeadError {
  kNone,
  kNoRequest,                    // peer closed before any byte of the request line: no reply
  kMalformed,                    // plain 400
  kTooLarge,                     // 431 (budget spent, or more than kMaxHeaderFields fields)
  kUnsupportedTransferEncoding,  // 501
  kUnsupportedVersion,           // 505 "unsupported protocol version"
  kMissingHost,                  // 400 "missing required Host header"
  kMalformedHost,                // 400 "malformed Host header"
};

enum class HeadStatus { kComplete, kNeedMore, kError };

// Most header fields a head may carry (a field with its continuation lines counts once).
inline constexpr std::size_t kMaxHeaderFields = 500;

struct HeadInput {
  bool eof = false;          // no more bytes will come (peer closed, or the byte budget is spent)
  bool budgetSpent = false;  // the byte budget of the head is used up; implies eof
  bool afterPost = false;    // the previous request on this connection was a POST
};

struct HeadResult {
  HeadStatus status;
  HeadError error;   // kNone unless status == kError
  std::size_t used;  // kComplete: bytes of the head (incl. dropped leading CR/LF), where the
                     // body begins; 0 otherwise
};

// Resume hint for a head that arrives in many reads: where earlier calls stopped. With it, a
// head of n bytes read in small pieces costs O(n) in total rather than O(n^2); the results are
// exactly those of calls without it.
struct HeadScan {
  std::size_t checked = 0;   // bytes at the front of buf made of complete lines already checked
  std::size_t fields = 0;    // header fields that begin within those bytes
  std::size_t searched = 0;  // bytes at the front of buf known to hold no line end past checked
};

// Reads one request head from the front of buf and fills req with views into buf (req is
// reset first). On kComplete the caller must treat buf[0, used) as the head and start the body
// (or the next request) at buf[used]. On kNeedMore the caller must call again with the same
// bytes at the front of buf (they may have moved as a whole), more appended, the same
// in.afterPost and the same scan, which lets the call resume where the last one stopped. The
// caller must zero scan before a new head, and when it drops a head unfinished; a scan that
// points past the end of buf is ignored.
HeadResult ReadHead(std::span<char> buf, const HeadInput& in, Request& req, HeadScan& scan);

}  // namespace lib::http
