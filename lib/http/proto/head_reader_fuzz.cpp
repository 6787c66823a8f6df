// libFuzzer target for ReadHead. Input: one byte of flags (bit 0: after a POST, bit 1: eof,
// bit 2: budget spent), one byte that sets the size of the simulated reads, then the bytes of
// the connection. Checks that results stay in bounds, that views stay inside the buffer, and
// that reading in pieces, with or without a HeadScan, agrees with reading everything at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/proto/fuzz_check.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/token.h"

namespace {

using lib::http::HeadError;
using lib::http::HeadInput;
using lib::http::HeadResult;
using lib::http::HeadScan;
using lib::http::HeadStatus;
using lib::http::ReadHead;
using lib::http::Request;

// Reads a head afresh, without a resume hint, as the first call for a head does.
HeadResult readFresh(std::span<char> buf, const HeadInput& in, Request& req) {
  HeadScan scan;
  return ReadHead(buf, in, req, scan);
}

// Most prefixes fed per input, so that one run stays quick on long inputs.
constexpr std::size_t kMaxPieces = 64;

bool inside(std::string_view v, const char* begin, const char* end) {
  return v.empty() || (v.data() >= begin && v.data() + v.size() <= end);
}

bool sameResult(const HeadResult& a, const HeadResult& b) {
  return a.status == b.status && a.error == b.error && a.used == b.used;
}

// What a complete request says, as text, to compare readings of copies of one input.
std::string facts(const Request& r) {
  std::string s;
  for (std::string_view v : {r.method, r.target, r.version, r.host}) {
    s.append(v);
    s += '\n';
  }
  for (const lib::http::HeaderField& f : r.header) {
    s.append(f.name);
    s += ':';
    s.append(f.value);
    s += '\n';
  }
  s += std::to_string(r.contentLength) + (r.chunked ? "c" : "") + (r.untrustedFraming ? "x" : "");
  return s;
}

void checkResult(const HeadResult& r, const std::vector<char>& buf, const Request& req) {
  FUZZ_CHECK(r.used <= buf.size());
  FUZZ_CHECK((r.status == HeadStatus::kError) == (r.error != HeadError::kNone));
  if (r.status != HeadStatus::kComplete) {
    FUZZ_CHECK(r.used == 0);
    return;
  }
  const char* begin = buf.data();
  const char* end = buf.data() + r.used;
  FUZZ_CHECK(r.used > 0);
  FUZZ_CHECK(inside(req.method, begin, end) && inside(req.target, begin, end));
  FUZZ_CHECK(inside(req.version, begin, end) && inside(req.host, begin, end));
  FUZZ_CHECK(lib::http::IsToken(req.method));
  FUZZ_CHECK(req.contentLength >= 0);
  FUZZ_CHECK(!req.chunked || req.contentLength == 0);
  FUZZ_CHECK(req.header.size() <= lib::http::kMaxHeaderFields);
  for (const lib::http::HeaderField& f : req.header) {
    FUZZ_CHECK(inside(f.name, begin, end) && inside(f.value, begin, end));
    FUZZ_CHECK(lib::http::IsToken(f.name) && f.name != "Host");
    for (unsigned char c : f.value)
      FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7F));
    if (!f.value.empty()) {
      FUZZ_CHECK(f.value.front() != ' ' && f.value.front() != '\t');
      FUZZ_CHECK(f.value.back() != ' ' && f.value.back() != '\t');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const HeadInput open{.eof = false, .budgetSpent = false, .afterPost = (data[0] & 1) != 0};
  const HeadInput in{
      .eof = (data[0] & 6) != 0, .budgetSpent = (data[0] & 4) != 0, .afterPost = open.afterPost};
  const std::size_t piece = std::size_t{data[1]} + 1;
  const std::vector<char> bytes(data + 2, data + size);
  const std::size_t n = bytes.size();

  // Everything at once, as the connection would see it with more bytes still to come.
  std::vector<char> whole = bytes;
  Request wholeReq;
  const HeadResult all = readFresh(whole, open, wholeReq);
  checkResult(all, whole, wholeReq);
  const std::string wholeFacts = all.status == HeadStatus::kComplete ? facts(wholeReq) : "";

  // The same with the flags of the input: eof only changes an unfinished head into a failure,
  // and a spent budget turns the failures of the reading steps into "too large".
  std::vector<char> last = bytes;
  Request lastReq;
  const HeadResult fin = readFresh(last, in, lastReq);
  checkResult(fin, last, lastReq);
  if (all.status != HeadStatus::kNeedMore) {
    HeadError want = all.error;
    if (in.budgetSpent &&
        (want == HeadError::kMalformed || want == HeadError::kUnsupportedTransferEncoding)) {
      want = HeadError::kTooLarge;
    }
    FUZZ_CHECK(fin.status == all.status && fin.error == want && fin.used == all.used);
  } else if (in.eof) {
    FUZZ_CHECK(fin.status == HeadStatus::kError);
    FUZZ_CHECK(fin.error == HeadError::kNoRequest || fin.error == HeadError::kMalformed ||
               fin.error == HeadError::kTooLarge);
    FUZZ_CHECK(fin.error != HeadError::kTooLarge || in.budgetSpent);
  } else {
    FUZZ_CHECK(sameResult(fin, all));
  }

  // Piece by piece into one buffer with a HeadScan, and each prefix afresh: a prefix needs more
  // or already gives the final outcome; both ways agree.
  const std::size_t step = std::max(piece, n / kMaxPieces + 1);
  std::vector<char> grown = bytes;
  HeadScan scan;
  for (std::size_t k = 0; k <= n; k += step) {
    std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k));
    Request freshReq;
    const HeadResult fresh = readFresh(prefix, open, freshReq);
    checkResult(fresh, prefix, freshReq);
    Request scanReq;
    const HeadResult resumed = ReadHead(std::span<char>(grown.data(), k), open, scanReq, scan);
    FUZZ_CHECK(sameResult(fresh, resumed));
    if (fresh.status == HeadStatus::kNeedMore) {
      FUZZ_CHECK(prefix == std::vector<char>(bytes.begin(), bytes.begin() + prefix.size()));
      continue;
    }
    FUZZ_CHECK(sameResult(fresh, all));
    if (fresh.status == HeadStatus::kComplete) {
      FUZZ_CHECK(facts(freshReq) == wholeFacts && facts(scanReq) == wholeFacts);
    }
    break;
  }
  return 0;
}
