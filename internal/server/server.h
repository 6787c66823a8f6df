// The HTTP service: a health check and a greeting, answered as JSON.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/proto/handler.h"
#include "lib/http/router/router.h"
#include "lib/json/encoder.h"
#include "lib/outcome/outcome.h"

namespace server {

class Server {
 public:
  // The request handler to install in the HTTP server: the router with the service's routes.
  lib::http::RequestHandler& Handler();

 private:
  friend lib::Result<std::unique_ptr<Server>> New();

  // Registers the service's routes on mux; the first refusal, if any (a programming error,
  // which stops start-up).
  lib::Outcome routes();
  void handleHealth(lib::http::ResponseWriter& w, const lib::http::Request& r);
  void handleRoot(lib::http::ResponseWriter& w, const lib::http::Request& r);

  lib::http::Router mux;
  // The bodies of both replies, encoded once at start: they never change.
  std::string healthBody_;
  std::string rootBody_;
};

// Makes the service with its routes registered, or says which route was refused.
lib::Result<std::unique_ptr<Server>> New();

// Answers with status and the JSON object of v (a map from text to text) and a line feed,
// labelled "application/json; charset=utf-8", in a single body write. Reports nothing.
void writeJSON(lib::http::ResponseWriter& w, int status, std::span<const lib::json::Member> v);

// The JSON object of v and a line feed, as writeJSON writes it.
std::string encodeJSON(std::span<const lib::json::Member> v);

// Answers as writeJSON does, with a body already encoded by encodeJSON.
void writeEncodedJSON(lib::http::ResponseWriter& w, int status, std::string_view body);

}  // namespace server
