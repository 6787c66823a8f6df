// Decoding a chunked request body (RFC 9112, section 7.1), strictly, for reading and dropping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lib::http {

// Longest chunk-size line or trailer section accepted, in bytes.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

class ChunkedDecoder {
 public:
  // Feeds the next bytes of the body and returns how many it used; the caller drops them.
  // limit is the number of body bytes, chunk data and framing alike, that may still be used.
  // Stops at the end of the body, at an error, or as soon as what comes next cannot fit in
  // limit (a chunk is judged by its declared size, before its data arrives). Bytes not used
  // must be fed again with more appended: a line is only taken once its line end is there.
  std::size_t Feed(std::string_view in, std::uint64_t limit);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  // The body does not end within the limit it was given.
  bool overLimit() const { return state_ == State::kOverLimit; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed, kOverLimit };
  State state_ = State::kSize;
  std::uint64_t left_ = 0;        // data bytes left in the current chunk
  std::size_t trailerBytes_ = 0;  // bytes of trailer lines seen so far
};

}  // namespace lib::http
