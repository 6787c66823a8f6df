#include "lib/os/heap.h"

namespace lib::os::heap {

// The C runtime's heap offers no such control.
void KeepFreedBlocksForReuse() {}
void ReleaseFreeMemory() {}

}  // namespace lib::os::heap
