// The request handler: the one operation of serving a request through a response writer.
#pragma once

#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"

namespace lib::http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Serves r, answering only through w. May throw; the server then logs the failure and
  // closes this connection alone.
  virtual void Serve(ResponseWriter& w, const Request& r) = 0;
};

}  // namespace lib::http
