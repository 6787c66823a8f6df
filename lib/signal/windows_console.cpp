// Windows notification: a console control handler, installed before main runs and never
// removed, that maps each event to a stop signal, marks it pending and sets an event object,
// which the delivery task waits on.
#include "lib/signal/windows_console.h"

#include <atomic>

#include "lib/signal/console_events.h"
#include "lib/signal/platform_signals.h"
#include "lib/signal/signal_numbers.h"

namespace lib::signal::detail {
namespace {

// Pause before the delivery runs again after a wait that failed unexpectedly, milliseconds.
constexpr DWORD kWaitRetryPauseMs = 10;

// Set once, under the delivery lock, before any registration can make the handler act.
std::atomic<HANDLE> wakeEvent{nullptr};

// In this file with the rest of the platform side, which the delivery calls, so whatever
// registers for stop signals links it in, and it runs at process start.
const bool handlerInstalled = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;

}  // namespace

// Decides by the live registrations alone, so no lock is taken here and the rest of the
// program never holds the operating system's thread up.
BOOL WINAPI OnConsoleEvent(DWORD code) {
  const ConsoleDecision d = DecideConsoleEvent(code, Wanted(kInterrupt), Wanted(kTerminate));
  if (!d.handled) return FALSE;  // the next handler, in the end the system's: the process ends
  MarkPending(d.signal);
  if (d.blockForever) {
    // The system ends the process as soon as this returns; the stop sequence ends it instead.
    for (;;)
      ::Sleep(INFINITE);
  }
  return TRUE;
}

bool OpenWakeChannel() {
  if (wakeEvent.load() != nullptr) return handlerInstalled;
  // Auto-reset: a wake that comes while the delivery is busy leaves it set for the next wait.
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return false;
  wakeEvent.store(event);
  return handlerInstalled;
}

void Wake() {
  if (const HANDLE event = wakeEvent.load(); event != nullptr) ::SetEvent(event);
}

void WaitForWake() {
  if (::WaitForSingleObject(wakeEvent.load(), INFINITE) == WAIT_OBJECT_0) return;
  // Cannot happen while the event exists; a delivery pass costs nothing, a spin would.
  ::Sleep(kWaitRetryPauseMs);
}

bool CatchSignal(int sig) {
  // The handler is in place for good; it only needs to know which numbers it may be asked for.
  return handlerInstalled && (sig == kInterrupt || sig == kTerminate);
}

void ReleaseSignal(int) {
  // Nothing to undo: once no registration wants the signal, the handler passes the event on.
}

}  // namespace lib::signal::detail
