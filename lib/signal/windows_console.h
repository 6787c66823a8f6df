// The Windows console control handler, which the operating system calls on a thread of its
// own for each console control event. Declared for tests; the process installs it by itself.
#pragma once

#include <windows.h>

namespace lib::signal::detail {

// Answers one console control event by the live registrations: FALSE (pass it on) when none
// wants its signal; otherwise marks the signal pending and returns TRUE for an interrupt, and
// never returns for a termination.
BOOL WINAPI OnConsoleEvent(DWORD code);

}  // namespace lib::signal::detail
