// Registration for stop signals: a context that the first such signal cancels.
#pragma once

#include <functional>
#include <initializer_list>

#include "lib/context/context.h"
#include "lib/signal/signal_numbers.h"

namespace lib::signal {

// A registration: ctx, and stop, which releases the registration.
struct Registration {
  context::ContextPtr ctx;
  std::function<void()> stop;
};

// Catches the given signal numbers (those outside 1..64, or that the operating system will not
// let a process catch, are left alone) and returns a child of parent that becomes done with
// "context canceled" on the first of them delivered after this call, when stop runs, or when
// parent is done. The caller must run stop once it no longer wants the signals: stop cancels
// ctx, gives back each signal no other registration wants to the action it had before it was
// caught, and returns once no signal is in the middle of delivery. Stop may run more than once
// and from any thread; a registration whose stop never runs stays in place.
Registration RegisterStopSignals(context::ContextPtr parent, std::initializer_list<int> signals);

}  // namespace lib::signal
