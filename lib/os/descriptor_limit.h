// How many sockets the process may hold open at once.
#pragma once

namespace lib::os {

// Raises the process's soft limit on open descriptors to its hard limit, so that a crowd of
// connections runs into the limit the operator set, not a default meant for interactive
// programs. Call once at process start; a failure leaves the limit as it was. Nothing to do
// where sockets have no such limit.
void RaiseDescriptorLimit();

}  // namespace lib::os
