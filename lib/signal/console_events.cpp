#include "lib/signal/console_events.h"

#include "lib/signal/signal_numbers.h"

namespace lib::signal {

ConsoleDecision DecideConsoleEvent(std::uint32_t code, bool interruptWanted, bool terminateWanted) {
  constexpr ConsoleDecision kNotHandled{false, 0, false};
  switch (code) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
      if (!interruptWanted) return kNotHandled;
      return {true, kInterrupt, false};
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      if (!terminateWanted) return kNotHandled;
      // The operating system ends the process once the handler returns from these events, so
      // the handler holds on while the stop sequence runs.
      return {true, kTerminate, true};
    default:
      return kNotHandled;
  }
}

}  // namespace lib::signal
