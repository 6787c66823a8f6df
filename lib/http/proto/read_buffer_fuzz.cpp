// libFuzzer target for the connection's read buffer together with the head reader: a stream of
// pipelined heads read in pieces of fuzzer-chosen sizes, with a small buffer and a small budget
// so that short inputs reach growth, compaction, carry-over and the budget's end. Checks that
// every read is asked for at least one byte until the head is read or has failed, that a head
// never reads more than its budget nor grows the buffer past what it may need, and that a head
// cut off by its budget fails as too large.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/http/proto/fuzz_check.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/read_buffer.h"

namespace {

using lib::http::HeadError;
using lib::http::HeadInput;
using lib::http::HeadResult;
using lib::http::HeadScan;
using lib::http::HeadStatus;
using lib::http::ReadBuffer;
using lib::http::ReadHead;
using lib::http::Request;

constexpr std::size_t kMaxHeads = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t defaultSize = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::size_t budget = input.ConsumeIntegralInRange<std::size_t>(1, 512);
  ReadBuffer rb(defaultSize);
  Request req;
  HeadScan scan;
  bool afterPost = false;
  for (std::size_t heads = 0; heads < kMaxHeads; ++heads) {
    rb.StartHead(budget);
    const std::size_t carried = rb.UnreadSize();
    const std::size_t capacityAtStart = rb.capacity();
    std::size_t read = 0;
    HeadInput in{.eof = false, .budgetSpent = false, .afterPost = afterPost};
    scan = {};
    HeadResult r = ReadHead(rb.Unread(), in, req, scan);
    while (r.status == HeadStatus::kNeedMore) {
      if (rb.BudgetSpent()) {
        in.eof = in.budgetSpent = true;
      } else if (input.remaining_bytes() == 0) {
        in.eof = true;
      } else {
        const std::span<char> room = rb.Room();
        FUZZ_CHECK(!room.empty());
        const std::size_t want = input.ConsumeIntegralInRange<std::size_t>(1, 80);
        const std::vector<char> got = input.ConsumeBytes<char>(std::min(want, room.size()));
        if (got.empty()) {
          in.eof = true;
        } else {
          std::memcpy(room.data(), got.data(), got.size());
          rb.Filled(got.size());
          read += got.size();
        }
      }
      FUZZ_CHECK(read <= budget);
      FUZZ_CHECK(rb.capacity() <= std::max(capacityAtStart, carried + budget));
      r = ReadHead(rb.Unread(), in, req, scan);
      // As the connection does: a head still unfinished at the end of its input has failed.
      if (r.status == HeadStatus::kNeedMore && in.eof) {
        r = {HeadStatus::kError, in.budgetSpent ? HeadError::kTooLarge : HeadError::kMalformed, 0};
      }
    }
    rb.EndHead();
    if (r.status == HeadStatus::kError) {
      // Cut off by the budget, a head that could not be read is too large.
      if (in.budgetSpent) {
        FUZZ_CHECK(r.error != HeadError::kMalformed && r.error != HeadError::kNoRequest &&
                   r.error != HeadError::kUnsupportedTransferEncoding);
      }
      break;
    }
    FUZZ_CHECK(r.used > 0 && r.used <= rb.UnreadSize());
    FUZZ_CHECK(r.used <= carried + budget);
    rb.Consume(r.used);
    afterPost = req.method == "POST";
    rb.Shrink();
    FUZZ_CHECK(rb.UnreadSize() > defaultSize || rb.capacity() == defaultSize);
  }
  return 0;
}
