/*
 * Walks a chunked body through a state machine: size line, data, the CR LF after the data, and
 * back to the next size line, until a zero size leads to the trailer and the end. Data is only
 * counted, not stored. State lasts between calls, but an incomplete line is left unconsumed, so
 * the caller must present it again with more bytes behind it.
 */
#include "lib/http/chunked.h"

#include <algorithm>

namespace lib::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "1a;ext=1" (trailing white space allowed): the size, without its extensions.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  const std::size_t semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  // Trims again for white space before the semicolon: "1a ;x" is cut to "1a " first.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  constexpr std::size_t kMaxHexDigits = 16;
  // Sixteen hex digits fill 64 bits exactly, so the shifts below cannot overflow; leading zeros
  // count as digits too.
  if (line.empty() || line.size() > kMaxHexDigits) return false;
  size = 0;
  for (char c : line) {
    const int v = hexValue(c);
    if (v < 0) return false;
    // For "1a" the size goes from 0 to 1, then to 1 * 16 + 10 = 26.
    size = size << 4 | static_cast<unsigned>(v);
  }
  return true;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::Feed(std::string_view in, std::uint64_t maxData) {
  Step step;
  auto take = [&](std::size_t n) {
    in.remove_prefix(n);
    step.consumed += n;
  };
  while (!in.empty()) {
    switch (state_) {
      case State::kSize: {
        const std::size_t lf = in.find('\n');
        if (lf == std::string_view::npos) {
          if (in.size() >= kMaxChunkLineBytes) state_ = State::kFailed;
          return step;
        }
        // The length test matches the one for a missing LF, so the verdict does not depend on how
        // the input was split. Testing lf == 0 first keeps in[lf - 1] in range.
        if (lf == 0 || in[lf - 1] != '\r' || lf >= kMaxChunkLineBytes ||
            !parseSizeLine(in.substr(0, lf - 1), left_)) {
          state_ = State::kFailed;
          return step;
        }
        take(lf + 1);
        state_ = left_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        // Tested only while chunk data is still due, so a body whose data exactly meets the limit
        // can still reach its end in this call.
        if (maxData == step.data) return step;
        const std::uint64_t n = std::min<std::uint64_t>({left_, in.size(), maxData - step.data});
        take(n);
        step.data += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Each chunk's data ends with exactly CR LF.
        if (in.size() < 2) {
          // A wrong first byte fails at once; a lone CR stays unconsumed until its LF arrives.
          if (in[0] != '\r') state_ = State::kFailed;
          return step;
        }
        if (in[0] != '\r' || in[1] != '\n') {
          state_ = State::kFailed;
          return step;
        }
        take(2);
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        // Trailer fields are read and dropped up to the empty line that ends the body.
        const std::size_t lf = in.find('\n');
        if (lf == std::string_view::npos) {
          // Without an LF yet, the finished section would be at least one byte longer, so reaching
          // the limit here already means exceeding it.
          if (trailerBytes_ + in.size() >= kMaxChunkLineBytes) state_ = State::kFailed;
          return step;
        }
        trailerBytes_ += lf + 1;
        if (lf == 0 || in[lf - 1] != '\r' || trailerBytes_ > kMaxChunkLineBytes) {
          state_ = State::kFailed;
          return step;
        }
        // The CR before the LF is already checked, so an LF at index 1 means a bare CR LF.
        const bool empty = lf == 1;
        if (!empty && in.substr(0, lf).find(':') == std::string_view::npos) {
          state_ = State::kFailed;
          return step;
        }
        take(lf + 1);
        if (empty) {
          state_ = State::kDone;
          return step;
        }
        break;
      }
      case State::kDone:
      case State::kFailed:
        return step;
    }
  }
  return step;
}

}  // namespace lib::http
