/*
 * Maps the result of a socket call onto the loop's own outcomes, and each outcome onto a fixed
 * text.
 */
#include "lib/http/server/loop/io.h"

namespace lib::http {

std::string_view IoText(Io io) {
  switch (io) {
    case Io::kDone:
      return "done";
    case Io::kWouldBlock:
      return "would block";
    case Io::kEnded:
      return "end of input";
    case Io::kFailed:
      return "connection failed";
    case Io::kTimedOut:
      return "timed out";
    case Io::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

IoResult ToIo(const net::Transfer& t) {
  switch (t.status) {
    case net::TransferStatus::kDone:
      return {Io::kDone, t.bytes};
    case net::TransferStatus::kWouldBlock:
      return {Io::kWouldBlock, 0};
    case net::TransferStatus::kEnded:
      return {Io::kEnded, 0};
    case net::TransferStatus::kFailed:
      break;
  }
  // Shared by kFailed and any status outside the enum, so an unexpected value ends as a failure
  // with no bytes moved.
  return {Io::kFailed, 0};
}

}  // namespace lib::http
