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

}  // namespace lib::http
