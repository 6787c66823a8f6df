// libFuzzer target for the chunked body decoder. Input: the limit and the size of the simulated
// reads, then the body. Checks that the decoder never takes more than it was given or more than
// its limit, that reading in pieces agrees with reading everything at once, and that the limit
// is exact: a body that ends within a limit ends within its own length, and is over a limit
// one byte shorter.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/http/proto/chunked.h"
#include "lib/http/proto/fuzz_check.h"

namespace {

using lib::http::ChunkedDecoder;

enum class End { kDone, kFailed, kOverLimit, kUnfinished };

struct Outcome {
  End end;
  std::size_t used;
  bool operator==(const Outcome&) const = default;
};

// Feeds body in pieces of `piece` bytes, keeping what the decoder did not take in front.
Outcome decode(const std::string& body, std::size_t piece, std::uint64_t limit) {
  ChunkedDecoder d;
  std::string pending;
  std::size_t pos = 0;
  std::size_t used = 0;
  while (!d.done() && !d.failed() && !d.overLimit()) {
    if (pos == body.size() && pending.empty()) break;
    const std::size_t add = std::min(piece, body.size() - pos);
    pending.append(body, pos, add);
    pos += add;
    const std::size_t n = d.Feed(pending, limit - used);
    FUZZ_CHECK(n <= pending.size());
    used += n;
    FUZZ_CHECK(used <= limit);
    pending.erase(0, n);
    if (n == 0 && add == 0) break;
  }
  const End end = d.done()        ? End::kDone
                  : d.failed()    ? End::kFailed
                  : d.overLimit() ? End::kOverLimit
                                  : End::kUnfinished;
  return {end, used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint64_t limit = input.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const Outcome whole = decode(body, body.size() + 1, limit);
  const Outcome pieces = decode(body, piece, limit);
  FUZZ_CHECK(whole == pieces);
  if (whole.end == End::kDone) {
    FUZZ_CHECK(decode(body, body.size() + 1, whole.used) == whole);
    if (whole.used > 0)
      FUZZ_CHECK(decode(body, body.size() + 1, whole.used - 1).end == End::kOverLimit);
  }
  return 0;
}
