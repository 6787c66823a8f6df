#include "lib/os/descriptor_limit.h"

namespace lib::os {

// Sockets are handles, and a process has no limit of its own on them to raise.
void RaiseDescriptorLimit() {}

}  // namespace lib::os
