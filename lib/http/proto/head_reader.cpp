#include "lib/http/proto/head_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "lib/http/proto/token.h"

namespace lib::http {
namespace {

// Bytes looked at after a POST for the CR LF that some clients send after a body
// (RFC 9112, section 2.2).
constexpr std::size_t kPostSkipBytes = 4;
// "HTTP/" DIGIT "." DIGIT
constexpr std::size_t kVersionChars = 8;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isCtl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// A field value may hold HT, visible characters and bytes from 0x80 up (RFC 9110, 5.5).
bool isValueText(std::string_view s) {
  for (unsigned char c : s) {
    if (isCtl(c) && c != '\t') return false;
  }
  return true;
}

// The bytes a Host value may hold: those of a reg-name, an IP literal and a port.
constexpr std::array<bool, 256> kHostTable = AlnumTable("!$%&'()*+,-.:;=[]_~");

bool isValidHost(std::string_view s) {
  for (unsigned char c : s) {
    if (!kHostTable[c]) return false;
  }
  return true;
}

// One line of the head: its text is [begin, end), without LF and a CR just before it; the next
// line begins at next.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// Finds the end of the line that begins at pos, searching from from (>= pos). False when its
// LF has not arrived yet.
bool findLine(std::span<const char> buf, std::size_t pos, std::size_t from, Line& line) {
  if (from >= buf.size()) return false;
  const void* lf = std::memchr(buf.data() + from, '\n', buf.size() - from);
  if (lf == nullptr) return false;
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
  line.begin = pos;
  line.next = at + 1;
  line.end = at > pos && buf[at - 1] == '\r' ? at - 1 : at;
  return true;
}

std::string_view textOf(std::span<const char> buf, const Line& line) {
  return {buf.data() + line.begin, line.end - line.begin};
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  int major = 0;
  int minor = 0;
};

bool isValidTarget(std::string_view method, std::string_view target) {
  for (unsigned char c : target) {
    if (isCtl(c)) return false;
  }
  // CONNECT names host and port alone: the authority form (RFC 9112, 3.2.3).
  if (method == "CONNECT" && !target.starts_with('/')) return true;
  return target == "*" || target.starts_with('/') ||
         (SchemeLength(target) > 0 && target.substr(SchemeLength(target)).starts_with(':'));
}

// Splits and checks "method SP target SP version" (RFC 9112, section 3).
bool parseRequestLine(std::string_view text, RequestLine& rl) {
  std::size_t sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  rl.method = text.substr(0, sp1);
  rl.target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  rl.version = text.substr(sp2 + 1);
  if (!IsToken(rl.method)) return false;
  const std::string_view v = rl.version;
  if (v.size() != kVersionChars || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' ||
      !isDigit(v[7])) {
    return false;
  }
  rl.major = v[5] - '0';
  rl.minor = v[7] - '0';
  return isValidTarget(rl.method, rl.target);
}

// Checks one header line and counts the fields; a line that begins with SP or HT continues the
// previous field (obsolete line folding, RFC 9112, 5.2).
HeadError checkFieldLine(std::string_view text, std::size_t& fields) {
  if (isBlank(text.front())) {
    if (fields == 0) return HeadError::kMalformed;  // nothing to continue
    return isValueText(text) ? HeadError::kNone : HeadError::kMalformed;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !IsToken(text.substr(0, colon)) ||
      !isValueText(text.substr(colon + 1))) {
    return HeadError::kMalformed;
  }
  if (++fields > kMaxHeaderFields) return HeadError::kTooLarge;
  return HeadError::kNone;
}

HeadResult needMore() {
  return {HeadStatus::kNeedMore, HeadError::kNone, 0};
}
HeadResult failure(HeadError e) {
  return {HeadStatus::kError, e, 0};
}

// A head that could not be read once the byte budget is spent counts as too large: what looks
// broken may only be cut off by the budget, and it outranks every other reading failure.
HeadResult readFailure(HeadError e, const HeadInput& in) {
  return failure(in.budgetSpent ? HeadError::kTooLarge : e);
}

// Fills req from a complete, already checked head whose request line rl ends where its fields
// begin, at pos: names put into canonical form and folded lines joined with one space, both in
// place.
void fillRequest(std::span<char> buf, const RequestLine& rl, std::size_t pos, Request& req) {
  char* base = buf.data();
  req.method = rl.method;
  req.target = rl.target;
  req.version = rl.version;
  req.major = rl.major;
  req.minor = rl.minor;

  Line line;
  for (;;) {
    findLine(buf, pos, pos, line);
    if (line.begin == line.end) return;
    std::string_view text = textOf(buf, line);
    std::size_t colon = text.find(':');
    CanonicalizeInPlace(base + line.begin, colon);
    std::string_view first = TrimOws(text.substr(colon + 1));
    std::size_t valueBegin = static_cast<std::size_t>(first.data() - base);
    std::size_t write = valueBegin + first.size();
    pos = line.next;
    // The head ends with an empty line, so buf[pos] exists while the loop runs.
    while (isBlank(buf[pos])) {
      findLine(buf, pos, pos, line);
      std::string_view more = TrimOws(textOf(buf, line));
      base[write++] = ' ';
      std::memmove(base + write, more.data(), more.size());
      write += more.size();
      pos = line.next;
    }
    std::string_view value = TrimOws({base + valueBegin, write - valueBegin});
    req.header.push_back({text.substr(0, colon), value});
  }
}

// Decides the body framing (RFC 9112, 6.1 to 6.3).
HeadError frameBody(Request& req) {
  std::size_t codings = 0;
  std::string_view coding;
  bool haveLength = false;
  bool lengthsDiffer = false;
  std::string_view length;
  for (const HeaderField& f : req.header) {
    if (f.name == "Transfer-Encoding") {
      ++codings;
      coding = f.value;
    } else if (f.name == "Content-Length") {
      std::string_view v = TrimWhitespace(f.value);
      if (haveLength && v != length) lengthsDiffer = true;
      haveLength = true;
      length = v;
    }
  }
  bool chunked = false;
  // HTTP/1.0 has no transfer codings: the field is dropped later and ignored here, but a
  // sender that used one framed the message in a way 1.0 does not know (RFC 9112, 6.1).
  if (codings > 0 && !req.VersionAtLeast(1, 1)) req.untrustedFraming = true;
  if (codings > 0 && req.VersionAtLeast(1, 1)) {
    if (codings != 1 || !EqualIgnoringCase(coding, "chunked")) {
      return HeadError::kUnsupportedTransferEncoding;
    }
    chunked = true;
  }
  if (lengthsDiffer) return HeadError::kMalformed;
  if (chunked) {
    // Chunked framing wins; a length beside it hints at a smuggling attempt (RFC 9112, 6.3).
    req.chunked = true;
    req.untrustedFraming = haveLength;
    return HeadError::kNone;
  }
  if (haveLength && !ParseLength(length, req.contentLength)) return HeadError::kMalformed;
  return HeadError::kNone;
}

// The request line of the cleartext HTTP/2 connection preface.
bool isPriRequest(const Request& req) {
  return req.method == "PRI" && req.target == "*" && req.version == "HTTP/2.0";
}

// The host named by the target: the authority of the absolute form without user information,
// or the whole authority form of CONNECT; empty for the other forms.
std::string_view targetHost(const Request& req) {
  std::string_view t = req.target;
  if (req.method == "CONNECT" && !t.starts_with('/')) return t;
  if (t.empty() || t.front() == '/' || t == "*") return {};
  t.remove_prefix(t.find(':') + 1);
  if (!t.starts_with("//")) return {};
  t.remove_prefix(2);
  t = t.substr(0, t.find_first_of("/?#"));
  std::size_t at = t.rfind('@');
  if (at != std::string_view::npos) t.remove_prefix(at + 1);
  return t;
}

// The checks that need the whole head, in their order.
HeadResult checkWholeHead(const HeadInput& in, Request& req, std::size_t used) {
  std::size_t hosts = 0;
  std::string_view hostValue;
  for (const HeaderField& f : req.header) {
    if (f.name == "Host") {
      ++hosts;
      hostValue = f.value;
    }
  }
  if (hosts > 1) return readFailure(HeadError::kMalformed, in);
  if (HeadError e = frameBody(req); e != HeadError::kNone) return readFailure(e, in);

  if (req.major != 1 && !isPriRequest(req)) return failure(HeadError::kUnsupportedVersion);
  const bool hostExempt = (isPriRequest(req) && req.header.empty()) || req.method == "CONNECT";
  if (hosts == 0 && req.VersionAtLeast(1, 1) && !hostExempt) {
    return failure(HeadError::kMissingHost);
  }
  if (hosts == 1 && !isValidHost(hostValue)) return failure(HeadError::kMalformedHost);

  const bool dropCoding = !req.VersionAtLeast(1, 1);
  std::erase_if(req.header, [dropCoding](const HeaderField& f) {
    return f.name == "Host" || (dropCoding && f.name == "Transfer-Encoding");
  });
  req.host = targetHost(req);
  if (req.host.empty()) req.host = hostValue;
  return {HeadStatus::kComplete, HeadError::kNone, used};
}

}  // namespace

HeadResult ReadHead(std::span<char> buf, const HeadInput& in, Request& req, HeadScan& scan) {
  req.Reset();
  const bool atEnd = in.eof || in.budgetSpent;
  HeadScan resume = scan;
  scan = HeadScan{};

  std::size_t start = 0;
  if (in.afterPost) {
    if (buf.size() < kPostSkipBytes && !atEnd) return needMore();
    std::size_t n = std::min(buf.size(), kPostSkipBytes);
    while (start < n && (buf[start] == '\r' || buf[start] == '\n'))
      ++start;
  }
  if (resume.checked > buf.size() || resume.searched > buf.size() ||
      (resume.checked != 0 && resume.checked <= start)) {
    resume = HeadScan{};
  }

  std::span<const char> bytes(buf.data(), buf.size());
  std::size_t pos = resume.checked;
  std::size_t fields = resume.fields;
  Line line;
  // The request line, checked in an earlier call only when it came in one before the rest.
  RequestLine rl;
  std::size_t fieldsBegin = 0;
  if (pos == 0) {
    if (!findLine(bytes, start, std::max(start, resume.searched), line)) {
      if (!atEnd) {
        scan.searched = buf.size();
        return needMore();
      }
      return readFailure(buf.size() == start ? HeadError::kNoRequest : HeadError::kMalformed, in);
    }
    if (!parseRequestLine(textOf(bytes, line), rl)) return readFailure(HeadError::kMalformed, in);
    pos = fieldsBegin = line.next;
  }

  std::size_t from = std::max(pos, resume.searched);
  for (;;) {
    if (!findLine(bytes, pos, from, line)) {
      if (!atEnd) {
        scan = HeadScan{pos, fields, buf.size()};
        return needMore();
      }
      return readFailure(HeadError::kMalformed, in);
    }
    pos = line.next;
    from = pos;
    if (line.begin == line.end) break;  // the empty line ends the head
    if (HeadError e = checkFieldLine(textOf(bytes, line), fields); e != HeadError::kNone) {
      return readFailure(e, in);
    }
  }

  if (fieldsBegin == 0) {
    findLine(bytes, start, start, line);
    parseRequestLine(textOf(bytes, line), rl);
    fieldsBegin = line.next;
  }
  fillRequest(buf, rl, fieldsBegin, req);
  return checkWholeHead(in, req, pos);
}

}  // namespace lib::http
