#include "lib/net/address.h"

#include <cstdint>

namespace lib::net {
namespace {

bool addrError(std::string_view addr, std::string_view why, std::string& error) {
  error.assign("address ").append(addr).append(": ").append(why);
  return false;
}

}  // namespace

bool SplitAddress(std::string_view addr, AddressParts& out, std::string& error) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, kMissingPort, error);

  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (addr.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address", error);
    if (end + 1 == addr.size()) return addrError(addr, kMissingPort, error);
    if (end + 1 != colon) {
      return addrError(addr, addr[end + 1] == ':' ? kTooManyColons : kMissingPort, error);
    }
    out.host = addr.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) {
      return addrError(addr, kTooManyColons, error);
    }
  }
  if (addr.find('[', noOpenFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected '[' in address", error);
  }
  if (addr.find(']', noCloseFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected ']' in address", error);
  }
  out.port = addr.substr(colon + 1);
  return true;
}

bool ParsePort(std::string_view text, int& port, std::string& error) {
  port = 0;
  if (text.empty()) return true;  // an empty port lets the system choose
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Large numbers are read in full, saturating, so 99999999999 is "invalid port" too.
  constexpr std::uint64_t kSaturated = 1u << 30;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    if (n < kSaturated) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (negative ? n > 0 : n > 65535) {
    port = -1;
    addrError(text, "invalid port", error);
    return true;
  }
  port = static_cast<int>(n);
  return true;
}

std::string JoinAddress(std::string_view host, int port) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely about "[" + a string.
  std::string text;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) text += '[';
  text.append(host);
  if (v6) text += ']';
  text += ':';
  text.append(std::to_string(port));
  return text;
}

}  // namespace lib::net
