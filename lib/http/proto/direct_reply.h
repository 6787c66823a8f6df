// Replies written straight onto the connection for request heads that cannot be read. They
// have no Date and no Content-Length: the body ends where the connection closes.
#pragma once

#include <string_view>

#include "lib/http/proto/head_reader.h"

namespace lib::http {

// The bytes that answer a head that failed with error, or an empty view for the failures
// that get no reply (the peer sent nothing).
std::string_view DirectReply(HeadError error);
// The status code of that reply, or 0 for none.
int DirectReplyStatus(HeadError error);

}  // namespace lib::http
