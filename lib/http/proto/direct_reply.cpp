/*
 * Maps a head error to a complete reply, joined from literals at compile time, so answering
 * neither formats nor allocates. The status code is read back out of the reply's bytes, which
 * keeps the two from disagreeing.
 */
#include "lib/http/proto/direct_reply.h"

namespace lib::http {
namespace {

// Ends with the empty line, so whatever literal follows it is the body.
#define SERVICE_DIRECT_HEAD                     \
  "Content-Type: text/plain; charset=utf-8\r\n" \
  "Connection: close\r\n\r\n"

// The reason replies: "HTTP/1.1 <code> <text>: <reason>", then the same as body.
#define SERVICE_REASON_REPLY(code, text, reason) \
  "HTTP/1.1 " code " " text ": " reason "\r\n" SERVICE_DIRECT_HEAD code " " text ": " reason

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n" SERVICE_DIRECT_HEAD "400 Bad Request";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n" SERVICE_DIRECT_HEAD
    "431 Request Header Fields Too Large";
constexpr std::string_view kUnsupportedTE =
    "HTTP/1.1 501 Not Implemented\r\n" SERVICE_DIRECT_HEAD "Unsupported transfer encoding";
constexpr std::string_view kUnsupportedVersion =
    SERVICE_REASON_REPLY("505", "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kMissingHost =
    SERVICE_REASON_REPLY("400", "Bad Request", "missing required Host header");
constexpr std::string_view kMalformedHost =
    SERVICE_REASON_REPLY("400", "Bad Request", "malformed Host header");

#undef SERVICE_REASON_REPLY
#undef SERVICE_DIRECT_HEAD

}  // namespace

std::string_view DirectReply(HeadError error) {
  switch (error) {
    // The empty view also tells EndingAfterHeadError to close without lingering.
    case HeadError::kNone:
    case HeadError::kNoRequest:
      return {};
    case HeadError::kMalformed:
      return kBadRequest;
    case HeadError::kTooLarge:
      return kTooLarge;
    case HeadError::kUnsupportedTransferEncoding:
      return kUnsupportedTE;
    case HeadError::kUnsupportedVersion:
      return kUnsupportedVersion;
    case HeadError::kMissingHost:
      return kMissingHost;
    case HeadError::kMalformedHost:
      return kMalformedHost;
  }
  // Reached only by a value outside the enumerators above. With no default label, a compiler can
  // warn when a new one lacks a case.
  return kBadRequest;
}

int DirectReplyStatus(HeadError error) {
  // Every reply starts "HTTP/1.1 " and its three digits.
  const std::string_view reply = DirectReply(error);
  // "HTTP/1.1 " takes 9 characters, so the digits sit at 9 to 11 and a reply needs at least 12.
  // For 431 the sum is 400 + 30 + 1; an empty reply gives 0.
  if (reply.size() < 12) return 0;
  return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

}  // namespace lib::http
