// The seam between signal delivery, which is portable, and the operating system's notification.
#pragma once

namespace lib::signal::detail {

// The highest signal number a registration can want.
inline constexpr int kMaxSignalNumber = 64;

// Provided by the delivery (notify.cpp) for the platform's notification.

// Marks sig pending, merging with an occurrence already waiting, and wakes the delivery task.
// Async-signal-safe and never blocks; numbers outside 1..kMaxSignalNumber are ignored.
void MarkPending(int sig);

// Tells whether a live registration wants sig; async-signal-safe, for a handler that is
// installed for good (a console control handler) and must decide by itself.
bool Wanted(int sig);

// Provided by the platform file (posix_signals.cpp, windows_console.cpp).

// Opens the channel through which Wake reaches WaitForWake; returns false when the operating
// system refuses it. Called under the delivery lock; a second call after success does nothing.
bool OpenWakeChannel();

// Wakes the delivery task; async-signal-safe and never blocks.
void Wake();

// Blocks the delivery task until a Wake that came after its previous return.
void WaitForWake();

// Starts catching sig so that each occurrence reaches MarkPending; returns false when the
// operating system refuses. Called under the delivery lock.
bool CatchSignal(int sig);

// Gives sig back the action it had before CatchSignal. Called under the delivery lock.
void ReleaseSignal(int sig);

}  // namespace lib::signal::detail
