// The request router: a table of method-and-path patterns, the decision each request gets
// (a route's handler, a redirect to the clean path, 405, 404, 400), and the replies it makes
// itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/proto/handler.h"
#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"
#include "lib/outcome/outcome.h"

namespace lib::http {

// Working storage of one routing decision. A request for a clean, plainly encoded path never
// writes to it; reusing one across requests keeps the other cases from allocating as well.
struct RouteScratch {
  std::string path;  // the received path encoded afresh, when it could not be used as is
  std::string text;  // the clean path, then the redirect target; or the Allow value
};

// What the router does with one request.
struct RouteDecision {
  enum class Kind {
    kRunHandler,        // run the handler of route `route`
    kBadRequest,        // 400 without body, for the target "*"
    kRedirect,          // 307 to `text`
    kMethodNotAllowed,  // 405 with "Allow: <text>"
    kNotFound,          // 404: no route covers the path with any method
  };
  Kind kind = Kind::kNotFound;
  std::size_t route = 0;         // kRunHandler: the route's index in registration order
  std::string_view pattern;      // kRunHandler: the route's pattern as registered
  bool closeConnection = false;  // kBadRequest: the reply carries "Connection: close"
  std::string_view text;         // kRedirect: clean path and query; kMethodNotAllowed: Allow
};

class Router : public RequestHandler {
 public:
  using RouteHandler = std::function<void(ResponseWriter&, const Request&)>;

  // Registers h for pattern, "METHOD /path": a path ending in "/" covers its whole tree, any
  // other path only itself. Refuses (kBadRoute, with why) a malformed pattern, a missing
  // handler, or a pattern in conflict with a registered one. The caller must finish
  // registering before the router serves: registration is not safe alongside serving.
  Outcome Add(std::string_view pattern, RouteHandler h);

  // Decides how to answer a request with this method, target and version. Views in the
  // result point into target, scratch or this router; the caller must keep all three unchanged
  // while it uses them. Safe to call from many threads at once, each with its own scratch.
  RouteDecision Route(std::string_view method, std::string_view target, int major, int minor,
                      RouteScratch& scratch) const;

  // Serves r by Route: runs the route's handler or writes the router's own reply to w.
  // Safe to call from many threads at once.
  void Serve(ResponseWriter& w, const Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    std::string method;
    // Decoded path segments; for a tree pattern without the empty one after its final "/".
    std::vector<std::string> segments;
    bool tree = false;
    RouteHandler handler;
  };

  static bool matches(const Entry& route, std::string_view path, bool appendSlash);
  std::size_t find(std::string_view method, std::string_view path) const;
  std::size_t lookup(std::string_view method, std::string_view path) const;
  void allowedMethods(std::string_view path, std::string& out) const;

  std::vector<Entry> routes_;
  std::vector<std::size_t> byMethod_;  // indices into routes_, ordered by method byte-wise
};

}  // namespace lib::http
