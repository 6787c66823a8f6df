// The health probe: GET /health from the server on this host, at the port of ADDR (as the
// server reads it). Exit status 0 when it answers 200 within the time, 1 otherwise, so that a
// container's health check needs no HTTP client in the image.
#include <chrono>
#include <cstdlib>
#include <string>

#include "cmd/probe/health_check.h"
#include "lib/logging/logger.h"
#include "lib/net/address.h"

namespace {

// Shorter than the health check's own timeout, so the probe reports why it failed.
constexpr std::chrono::seconds kTimeout{2};

}  // namespace

int main() {
  std::string addr = ":8080";
  if (const char* v = std::getenv("ADDR"); v != nullptr && *v != '\0') addr = v;

  const lib::Result<lib::net::AddressParts> parts = lib::net::SplitAddress(addr);
  if (!parts.Ok()) {
    lib::logging::Log("probe: %v", parts.outcome().Text());
    return 1;
  }
  // A server on every local address answers on the loopback one.
  const std::string host = parts->host.empty() ? "127.0.0.1" : std::string(parts->host);
  const probe::HealthResult result = probe::CheckHealth(host, std::string(parts->port), kTimeout);
  if (!result.healthy) {
    lib::logging::Log("probe: %v", result.problem);
    return 1;
  }
  return 0;
}
