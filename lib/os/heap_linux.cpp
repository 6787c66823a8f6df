#include <malloc.h>

#include <cstddef>
#include <cstdlib>

#include "lib/os/heap.h"

namespace lib::os::heap {
namespace {

// Blocks from this size up are mapped on their own: far above the largest head buffer (a
// little over 1 MiB). Set, it stays put (glibc would otherwise move it as blocks are freed).
constexpr int kMappedBlockBytes = 4 << 20;
// A free top of the heap is given back by free() itself only from this size up; below it, it
// waits for ReleaseFreeMemory, which the worker calls a second after long heads or a burst.
constexpr int kTrimOnFreeBytes = 32 << 20;
// A block whose free makes glibc look at the top of its arena.
constexpr std::size_t kTrimmingBlockBytes = 64 << 10;

}  // namespace

void KeepFreedBlocksForReuse() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimOnFreeBytes);
}

void ReleaseFreeMemory() {
  // Gives back the free pages inside every arena and the free top of the first. The free top
  // of a thread's own arena goes back only when free() finds it past the trim threshold, after
  // freeing a block of 64 KiB or more: so the threshold is lowered for a moment and such a
  // block freed, on the calling thread, whose arena it is.
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, 0);
  if (void* block = malloc(kTrimmingBlockBytes)) free(block);
  mallopt(M_TRIM_THRESHOLD, kTrimOnFreeBytes);
}

}  // namespace lib::os::heap
