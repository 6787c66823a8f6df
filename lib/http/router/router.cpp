#include "lib/http/router/router.h"

#include <algorithm>
#include <utility>

#include "lib/http/proto/token.h"
#include "lib/http/router/path_clean.h"
#include "lib/http/router/url_path.h"

namespace lib::http {
namespace {

constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

// 307 keeps the method and body when the client follows the redirect (RFC 9110, 15.4.8).
constexpr int kRedirectStatus = 307;
constexpr std::string_view kRedirectText = "Temporary Redirect";

// The segments of an encoded path beginning with "/", optionally followed by one more empty
// segment, as if the path had a "/" appended.
class PathSegments {
 public:
  PathSegments(std::string_view path, bool appendSlash)
      : rest_(path.substr(1)), extra_(appendSlash) {}

  // Sets segment to the next segment and returns true, or returns false when none is left.
  bool Next(std::string_view& segment) {
    if (!exhausted_) {
      const std::size_t slash = rest_.find('/');
      segment = rest_.substr(0, slash);
      if (slash == std::string_view::npos) {
        exhausted_ = true;
      } else {
        rest_.remove_prefix(slash + 1);
      }
      return true;
    }
    if (!extra_) return false;
    extra_ = false;
    segment = {};
    return true;
  }

 private:
  std::string_view rest_;
  bool extra_;
  bool exhausted_ = false;
};

// The decoded segments of a pattern path, which begins with "/".
std::vector<std::string> splitPattern(std::string_view path) {
  std::vector<std::string> segments;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    segments.push_back(DecodeSegment(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// A header value carries bytes 0x80 and up escaped, as %xx in lower case, so it stays ASCII.
void appendHexEscapeNonAscii(std::string& out, std::string_view s) {
  constexpr char kLowerHex[] = "0123456789abcdef";
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0x0F]);
    }
  }
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void writeRedirect(ResponseWriter& w, std::string_view method, std::string_view target) {
  std::string location;
  appendHexEscapeNonAscii(location, target);
  w.header().Set("Location", location);
  if (method == "GET" || method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteStatus(kRedirectStatus);
  if (method != "GET") return;
  std::string body = "<a href=\"";
  appendHtmlEscaped(body, target);
  body.append("\">");
  body.append(kRedirectText);
  body.append("</a>.\n\n");
  w.Write(body);  // one write, so the reply is framed as a whole
}

// body is the status text and a line feed.
void writeError(ResponseWriter& w, int status, std::string_view body) {
  w.header().Remove("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteStatus(status);
  w.Write(body);
}

}  // namespace

Outcome Router::Add(std::string_view pattern, RouteHandler h) {
  const auto refused = [pattern](std::string_view why) {
    return Outcome(Failure::kBadRoute,
                   "pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  const std::size_t space = pattern.find(' ');
  if (space == std::string_view::npos) return refused("want a method, one space and a path");
  const std::string_view method = pattern.substr(0, space);
  const std::string_view path = pattern.substr(space + 1);
  if (!IsToken(method)) return refused("the method is not a token");
  if (path.empty() || path[0] != '/') return refused("the path must begin with \"/\"");
  for (char c : path) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return refused("the path holds a space or a control character");
  }
  if (!h) return refused("no handler");

  Entry route;
  route.pattern = pattern;
  route.method = method;
  route.segments = splitPattern(path);
  route.tree = path.back() == '/';
  if (route.tree) route.segments.pop_back();  // the empty segment after the final "/"
  for (const Entry& other : routes_) {
    if (other.method == route.method && other.tree == route.tree &&
        other.segments == route.segments) {
      return refused("conflicts with pattern \"" + other.pattern + "\"");
    }
  }
  route.handler = std::move(h);
  routes_.push_back(std::move(route));

  const std::size_t index = routes_.size() - 1;
  const auto at = std::upper_bound(
      byMethod_.begin(), byMethod_.end(), index,
      [this](std::size_t a, std::size_t b) { return routes_[a].method < routes_[b].method; });
  byMethod_.insert(at, index);
  return {};
}

bool Router::matches(const Entry& route, std::string_view path, bool appendSlash) {
  if (path.empty() && appendSlash) {
    path = "/";
    appendSlash = false;
  }
  if (path.empty() || path[0] != '/') return false;
  PathSegments segments(path, appendSlash);
  std::string_view segment;
  for (const std::string& want : route.segments) {
    if (!segments.Next(segment) || !SegmentEquals(segment, want)) return false;
  }
  // A tree pattern needs at least one more segment (possibly the empty one of a final "/");
  // a self-only pattern needs the path to end here.
  return segments.Next(segment) == route.tree;
}

std::size_t Router::find(std::string_view method, std::string_view path) const {
  std::size_t best = kNoRoute;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Entry& route = routes_[i];
    if (route.method != method || !matches(route, path, false)) continue;
    // A pattern that matches only itself beats any tree; among trees the deepest wins.
    if (!route.tree) return i;
    if (best == kNoRoute || route.segments.size() > routes_[best].segments.size()) best = i;
  }
  return best;
}

std::size_t Router::lookup(std::string_view method, std::string_view path) const {
  const std::size_t found = find(method, path);
  // A GET route serves HEAD too (RFC 9110, 9.3.2), unless a HEAD route exists for the path.
  if (found == kNoRoute && method == "HEAD") return find("GET", path);
  return found;
}

void Router::allowedMethods(std::string_view path, std::string& out) const {
  out.clear();
  const bool appendSlash = path.empty() || path.back() != '/';
  std::string_view last;
  bool any = false;
  bool sawGet = false;
  bool wroteHead = false;
  auto emit = [&](std::string_view method) {
    if (any) out.append(", ");
    out.append(method);
    last = method;
    any = true;
  };
  // byMethod_ is sorted, so the list comes out in byte order with each method once.
  for (std::size_t index : byMethod_) {
    const Entry& route = routes_[index];
    if (any && route.method == last) continue;
    if (!matches(route, path, false) && !(appendSlash && matches(route, path, true))) continue;
    if (sawGet && !wroteHead && route.method > "HEAD") {
      emit("HEAD");
      wroteHead = true;
    }
    emit(route.method);
    sawGet = sawGet || route.method == "GET";
    wroteHead = wroteHead || route.method == "HEAD";
  }
  if (sawGet && !wroteHead) emit("HEAD");
}

RouteDecision Router::Route(std::string_view method, std::string_view target, int major, int minor,
                            RouteScratch& scratch) const {
  RouteDecision d;
  if (target == "*") {
    // Only OPTIONS may use the asterisk form (RFC 9112, 3.2.4), and the server answers that
    // one before the router; for any other method the request is malformed.
    d.kind = RouteDecision::Kind::kBadRequest;
    d.closeConnection = major > 1 || (major == 1 && minor >= 1);
    return d;
  }
  const TargetParts parts = SplitTarget(target);
  const std::string_view encoded = EncodedPath(parts.path, scratch.path);
  std::string_view path = encoded;
  // A CONNECT target names a tunnel endpoint, not a path: no cleaning and no redirect.
  if (method != "CONNECT") {
    path = CleanPath(encoded, scratch.text);
    if (path != encoded) {
      // CleanPath built the clean path in scratch.text; the query rides along unchanged.
      if (!parts.rawQuery.empty()) {
        scratch.text.push_back('?');
        scratch.text.append(parts.rawQuery);
      }
      d.kind = RouteDecision::Kind::kRedirect;
      d.text = scratch.text;
      return d;
    }
  }
  const std::size_t found = lookup(method, path);
  if (found != kNoRoute) {
    d.kind = RouteDecision::Kind::kRunHandler;
    d.route = found;
    d.pattern = routes_[found].pattern;
    return d;
  }
  allowedMethods(path, scratch.text);
  d.kind = scratch.text.empty() ? RouteDecision::Kind::kNotFound
                                : RouteDecision::Kind::kMethodNotAllowed;
  d.text = scratch.text;
  return d;
}

void Router::Serve(ResponseWriter& w, const Request& r) {
  RouteScratch scratch;
  const RouteDecision d = Route(r.method, r.target, r.major, r.minor, scratch);
  switch (d.kind) {
    case RouteDecision::Kind::kRunHandler:
      routes_[d.route].handler(w, r);
      return;
    case RouteDecision::Kind::kBadRequest:
      // The client's framing is in doubt; an HTTP/1.1 client is told the connection ends.
      if (d.closeConnection) w.header().Set("Connection", "close");
      w.WriteStatus(400);
      return;
    case RouteDecision::Kind::kRedirect:
      writeRedirect(w, r.method, d.text);
      return;
    case RouteDecision::Kind::kMethodNotAllowed:
      // RFC 9110, 15.5.6: a 405 reply lists the methods the resource supports.
      w.header().Set("Allow", d.text);
      writeError(w, 405, "Method Not Allowed\n");
      return;
    case RouteDecision::Kind::kNotFound:
      writeError(w, 404, "Not Found\n");
      return;
  }
}

}  // namespace lib::http
