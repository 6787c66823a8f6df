// The numbers of the two stop signals, the same on every platform.
#pragma once

namespace lib::signal {

// SIGINT on POSIX; Ctrl+C and Ctrl+Break on a Windows console.
inline constexpr int kInterrupt = 2;
// SIGTERM on POSIX; console close, log-off and system shutdown on Windows.
inline constexpr int kTerminate = 15;

}  // namespace lib::signal
