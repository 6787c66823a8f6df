// A socket as Windows names it: a SOCKET handle.
#pragma once

#include <cstdint>

namespace lib::net {

using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

}  // namespace lib::net
