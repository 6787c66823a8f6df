// A parsed request head. Every text is a view into the connection's read buffer and stays
// valid only until the connection next reads into that buffer: that may be the request's own
// body, read before its reply is framed. The connection takes what it needs after that out of
// the request first (RequestFacts, conn_rules.h); the router and the handler, which run before
// any further read, may use the views.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lib::http {

struct HeaderField {
  std::string_view name;  // canonical form, such as "Content-Type"
  std::string_view value;
};

struct Request {
  std::string_view method;
  std::string_view target;   // as received: "*", "/path?query", "http://host/path" or "host:port"
  std::string_view version;  // as received, such as "HTTP/1.1"
  int major = 1;
  int minor = 1;

  // Header fields in arrival order, "Host" taken out; continuation lines already joined.
  std::vector<HeaderField> header;
  std::string_view host;  // the target's authority for an absolute URL, else the Host value

  // Body framing: chunked, or a declared length (0 means no body).
  bool chunked = false;
  std::int64_t contentLength = 0;
  // An intermediary may have framed this request otherwise, so the bytes after it cannot be
  // trusted to start the next request: the connection must not be reused (RFC 9112, 6.1 and
  // 6.3). Set for "Transfer-Encoding: chunked" beside a "Content-Length" (framed as chunked),
  // and for a Transfer-Encoding field on HTTP/1.0 (framed by Content-Length).
  bool untrustedFraming = false;

  bool VersionAtLeast(int maj, int min) const {
    return major > maj || (major == maj && minor >= min);
  }
  bool HasBody() const { return chunked || contentLength > 0; }

  // The first value of the named field (canonical name), or an empty view.
  std::string_view Get(std::string_view name) const {
    for (const HeaderField& f : header) {
      if (f.name == name) return f.value;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const HeaderField& f : header) {
      if (f.name == name) return true;
    }
    return false;
  }

  // Clears the request for the next head; keeps the capacity of the field list.
  void Reset() {
    std::vector<HeaderField> fields = std::move(header);
    fields.clear();
    *this = Request{};
    header = std::move(fields);
  }
};

}  // namespace lib::http
