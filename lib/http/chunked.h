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
  struct Step {
    std::size_t consumed = 0;  // input bytes used; the caller drops them
    std::size_t data = 0;      // of those, bytes of chunk data
  };

  // Feeds the next bytes of the body. Stops at the end of the body, at an error, or when
  // maxData bytes of chunk data have been taken. Bytes not consumed must be fed again,
  // with more appended (a chunk-size line is only read once its line end is there).
  Step Feed(std::string_view in, std::uint64_t maxData);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  State state_ = State::kSize;
  std::uint64_t left_ = 0;        // data bytes left in the current chunk
  std::size_t trailerBytes_ = 0;  // bytes of trailer lines seen so far
};

}  // namespace lib::http
