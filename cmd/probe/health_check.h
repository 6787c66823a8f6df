// One health request to a running server: GET /health, judged by the reply's status line.
#pragma once

#include <chrono>
#include <string>

namespace probe {

struct HealthResult {
  bool healthy = false;  // the server answered 200
  std::string problem;   // otherwise what went wrong, for the health log
};

// Connects to host:port (numbers or names, as the system resolver reads them), sends
// GET /health and reads the status line. The whole exchange gets `timeout`; nothing waits longer.
HealthResult CheckHealth(const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout);

}  // namespace probe
