/*
 * Counts down the bytes of an unread body that may still be dropped. Start settles the status
 * where the declared length alone decides it. Feed then lowers the count, and takes nothing once
 * the status has left kMore.
 */
#include "lib/http/proto/body_drop.h"

#include <algorithm>

namespace lib::http {

void BodyDrop::Start(const Request& req, std::uint64_t limit) {
  chunked_ = req.chunked;
  decoder_ = ChunkedDecoder{};
  if (req.chunked) {
    left_ = limit;
    status_ = Status::kMore;
    return;
  }
  left_ = static_cast<std::uint64_t>(req.contentLength);
  if (left_ == 0) {
    status_ = Status::kDone;
  } else {
    status_ = left_ > limit ? Status::kTooLong : Status::kMore;
  }
}

std::size_t BodyDrop::Feed(std::string_view in) {
  if (status_ != Status::kMore) return 0;
  if (!chunked_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
    left_ -= n;
    if (left_ == 0) status_ = Status::kDone;
    return n;
  }
  // The decoder's limit is left_, so framing and data use up the same count.
  const std::size_t n = decoder_.Feed(in, left_);
  left_ -= n;
  if (decoder_.done()) {
    status_ = Status::kDone;
  } else if (decoder_.overLimit()) {
    status_ = Status::kTooLong;
  } else if (decoder_.failed()) {
    status_ = Status::kBroken;
  }
  return n;
}

}  // namespace lib::http
