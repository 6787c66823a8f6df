// Taking a listen address ("host:port") apart, with the error texts operators see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/outcome/outcome.h"

namespace lib::net {

struct AddressParts {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
};

// Splits "host:port", "[v6]:port" or ":port"; the parts are views into addr. Refuses
// (kBadAddress) with "address <addr>: <reason>", such as "address 9090: missing port in
// address".
Result<AddressParts> SplitAddress(std::string_view addr);

// Parses a decimal port (an empty text is port 0); no number when the text is not a decimal
// number (the caller then looks it up as a service name). Refuses a number outside 0 to 65535
// (kBadAddress) with "address <port>: invalid port".
Result<std::optional<int>> ParsePort(std::string_view text);

// Joins a host and a port into "host:port", with an IPv6 literal (a host holding a colon) in
// brackets: "[::1]:8080". The reverse of SplitAddress.
std::string JoinAddress(std::string_view host, int port);

}  // namespace lib::net
