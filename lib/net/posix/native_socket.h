// A socket as POSIX names it: a descriptor.
#pragma once

namespace lib::net {

using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;

}  // namespace lib::net
