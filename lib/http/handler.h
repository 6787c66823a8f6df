// The request handler: the one operation of serving a request through a response writer.
#pragma once

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace lib::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves r, answering only through w. May throw; the server then logs the failure and
  // closes this connection alone.
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

}  // namespace lib::http
