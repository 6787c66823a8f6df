// Giving heap memory back to the operating system. The allocator keeps what a crowd of
// connections or a long request head freed, for reuse; a server that has weathered a burst
// would hold it for good. Where the allocator offers no such control, these do nothing.
#pragma once

namespace lib::os::heap {

// Keeps freed blocks, large ones too (a long request head's buffer), in the heap for reuse,
// rather than mapping each large block afresh and unmapping it when freed: fresh pages cost a
// fault each, which made a long head cost several times its copying. The memory goes back to
// the system only through ReleaseFreeMemory, which the caller must then call once the long
// heads or the burst are over. Call once at start.
void KeepFreedBlocksForReuse();

// Gives the free memory of every arena back to the operating system. It walks the whole heap:
// call it when a burst is over, never per request.
void ReleaseFreeMemory();

}  // namespace lib::os::heap
