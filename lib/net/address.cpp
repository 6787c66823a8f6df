#include "lib/net/address.h"

#include <cstdint>
#include <string>
#include <utility>

namespace lib::net {
namespace {

Outcome addrError(std::string_view addr, std::string_view why) {
  std::string text("address ");
  text.append(addr).append(": ").append(why);
  return {Failure::kBadAddress, std::move(text)};
}

}  // namespace

Result<AddressParts> SplitAddress(std::string_view addr) {
  AddressParts out;
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, kMissingPort);

  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (addr.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, kMissingPort);
    if (end + 1 != colon) {
      return addrError(addr, addr[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = addr.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) {
      return addrError(addr, kTooManyColons);
    }
  }
  if (addr.find('[', noOpenFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', noCloseFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected ']' in address");
  }
  out.port = addr.substr(colon + 1);
  return out;
}

Result<std::optional<int>> ParsePort(std::string_view text) {
  if (text.empty()) return std::optional<int>(0);  // an empty port lets the system choose
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Large numbers are read in full, saturating, so 99999999999 is "invalid port" too.
  constexpr std::uint64_t kSaturated = 1u << 30;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::optional<int>();
    if (n < kSaturated) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (negative ? n > 0 : n > 65535) return addrError(text, "invalid port");
  return std::optional<int>(static_cast<int>(n));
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
