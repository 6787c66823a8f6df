// What the Windows console control handler does with each console control event.
#pragma once

#include <cstdint>

namespace lib::signal {

// Console control event codes, as the operating system passes them to the handler.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The handler's answer to one event: whether it reports the event as handled, the signal it
// marks pending (0 when not handled), and whether it then blocks for good instead of returning.
struct ConsoleDecision {
  bool handled;
  int signal;
  bool blockForever;
};

// Maps a console control event to the handler's answer, given whether a live registration
// wants the interrupt and the termination signal; the caller must act on it as described.
ConsoleDecision DecideConsoleEvent(std::uint32_t code, bool interruptWanted, bool terminateWanted);

}  // namespace lib::signal
