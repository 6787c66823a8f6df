// The body of a request that no handler reads: read and dropped within a byte limit so the
// connection can serve the next request, or given up on at once when it cannot fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/proto/chunked.h"
#include "lib/http/proto/request.h"

namespace lib::http {

class BodyDrop {
 public:
  enum class Status {
    kDone,     // the body has ended (or there was none)
    kMore,     // more of it is to come
    kTooLong,  // it does not end within the limit: the connection must close
    kBroken,   // its framing is broken, or the peer stopped sending it
  };

  // Starts on the body that req declares. At most limit bytes of it, chunk framing included,
  // will be dropped; a declared length above that is too long before a byte is read.
  void Start(const Request& req, std::uint64_t limit);

  // Takes what it can of the next bytes and returns how many it took; the caller drops them
  // and feeds the rest again with more appended. Takes nothing past the end of the body.
  std::size_t Feed(std::string_view in);

  // The peer ended its input or a read failed before the body ended.
  void Fail() {
    if (status_ == Status::kMore) status_ = Status::kBroken;
  }
  // The time for the drop ran out before the body ended: it counts as too long.
  void OutOfTime() {
    if (status_ == Status::kMore) status_ = Status::kTooLong;
  }

  Status status() const { return status_; }
  bool done() const { return status_ == Status::kDone; }

 private:
  Status status_ = Status::kDone;
  bool chunked_ = false;
  std::uint64_t left_ = 0;  // bytes that may still be taken: the declared rest, or the limit
  ChunkedDecoder decoder_;
};

}  // namespace lib::http
