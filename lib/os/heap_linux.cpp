#include <malloc.h>

#include "lib/os/heap.h"

namespace lib::os::heap {
namespace {

// Blocks from this size up are mapped on their own. Setting it also stops glibc from raising
// the threshold after each such block is freed, which would let the next ones stay in the heap.
constexpr int kMappedBlockBytes = 256 << 10;

}  // namespace

void ReturnLargeBlocksOnFree() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void ReleaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace lib::os::heap
