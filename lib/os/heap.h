// Giving heap memory back to the operating system. The allocator keeps what a crowd of
// connections or a long request head freed, for reuse; a server that has weathered a burst
// would hold it for good. Where the allocator offers no such control, these do nothing.
#pragma once

namespace lib::os::heap {

// Serves large blocks (a long request head's buffer) straight from the operating system, so
// that they go back to it as soon as they are freed. Call once at start.
void ReturnLargeBlocksOnFree();

// Gives the free memory of every arena back to the operating system. It walks the whole heap:
// call it when a burst is over, never per request.
void ReleaseFreeMemory();

}  // namespace lib::os::heap
