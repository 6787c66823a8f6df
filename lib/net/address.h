// Taking a listen address ("host:port") apart, with the error texts operators see.
#pragma once

#include <string>
#include <string_view>

namespace lib::net {

struct AddressParts {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
};

// Splits "host:port", "[v6]:port" or ":port". On failure returns false and sets error to
// "address <addr>: <reason>", such as "address 9090: missing port in address".
bool SplitAddress(std::string_view addr, AddressParts& out, std::string& error);

// Parses a decimal port (an empty text is port 0). Returns false when the text is not a
// decimal number (the caller then looks it up as a service name). A number outside 0 to
// 65535 sets error to "address <port>: invalid port" and port to -1.
bool ParsePort(std::string_view text, int& port, std::string& error);

// Joins a host and a port into "host:port", with an IPv6 literal (a host holding a colon) in
// brackets: "[::1]:8080". The reverse of SplitAddress.
std::string JoinAddress(std::string_view host, int port);

}  // namespace lib::net
