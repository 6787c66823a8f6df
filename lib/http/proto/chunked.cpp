#include "lib/http/proto/chunked.h"

#include <algorithm>

#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

// The CR LF after a chunk's data, and the empty line that ends the trailer section.
constexpr std::uint64_t kLineEndBytes = 2;

// Parses "1a;ext=1" (trailing white space allowed): the size, without its extensions.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  const std::size_t semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  constexpr std::size_t kMaxHexDigits = 16;
  if (line.empty() || line.size() > kMaxHexDigits) return false;
  size = 0;
  for (char c : line) {
    const int v = HexValue(c);
    if (v < 0) return false;
    size = size << 4 | static_cast<unsigned>(v);
  }
  return true;
}

}  // namespace

std::size_t ChunkedDecoder::Feed(std::string_view in, std::uint64_t limit) {
  std::size_t used = 0;
  // Bytes that may still be used in this call.
  auto room = [&] { return limit - used; };
  auto take = [&](std::size_t n) {
    in.remove_prefix(n);
    used += n;
  };
  auto stop = [&](State s) {
    state_ = s;
    return used;
  };
  while (!in.empty()) {
    switch (state_) {
      case State::kSize: {
        // A line is judged the same whether it came whole or in pieces: first its length, then
        // the limit, then, once its end is there, what it says.
        const std::size_t lf = in.find('\n');
        const std::size_t seen = lf == std::string_view::npos ? in.size() : lf;
        if (seen >= kMaxChunkLineBytes) return stop(State::kFailed);
        if (seen + 1 > room()) return stop(State::kOverLimit);
        if (lf == std::string_view::npos) return used;
        std::uint64_t size = 0;
        if (lf == 0 || in[lf - 1] != '\r' || !parseSizeLine(in.substr(0, lf - 1), size)) {
          return stop(State::kFailed);
        }
        // The line, the data and its line end must all fit; the last chunk needs at least the
        // empty line after it.
        const std::uint64_t line = lf + 1;
        if (line > room() || size > room() - line || kLineEndBytes > room() - line - size) {
          return stop(State::kOverLimit);
        }
        take(line);
        left_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        const std::uint64_t n = std::min<std::uint64_t>(left_, in.size());
        take(n);
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Each chunk's data ends with exactly CR LF.
        if (in.size() < kLineEndBytes) {
          if (in[0] != '\r') return stop(State::kFailed);
          return used;
        }
        if (in[0] != '\r' || in[1] != '\n') return stop(State::kFailed);
        take(kLineEndBytes);
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        // Trailer fields are read and dropped up to the empty line that ends the body.
        const std::size_t lf = in.find('\n');
        const std::size_t seen = lf == std::string_view::npos ? in.size() : lf;
        if (trailerBytes_ + seen >= kMaxChunkLineBytes) return stop(State::kFailed);
        if (seen + 1 > room()) return stop(State::kOverLimit);
        if (lf == std::string_view::npos) return used;
        trailerBytes_ += lf + 1;
        if (lf == 0 || in[lf - 1] != '\r') return stop(State::kFailed);
        const bool empty = lf == 1;
        if (!empty && in.substr(0, lf).find(':') == std::string_view::npos) {
          return stop(State::kFailed);
        }
        // A field line must leave room for the empty line that ends the section.
        const std::uint64_t need = lf + 1 + (empty ? 0 : kLineEndBytes);
        if (need > room()) return stop(State::kOverLimit);
        take(lf + 1);
        if (empty) return stop(State::kDone);
        break;
      }
      case State::kDone:
      case State::kFailed:
      case State::kOverLimit:
        return used;
    }
  }
  return used;
}

}  // namespace lib::http
