#include "lib/http/server/heap.h"

// The C library names itself in its headers: include one before asking which it is.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lib::http::heap {

#if defined(__GLIBC__)
namespace {

// Blocks from this size up are mapped on their own. Setting it also stops glibc from raising
// the threshold after each such block is freed, which would let the next ones stay in the heap.
constexpr int kMappedBlockBytes = 256 << 10;

}  // namespace
#endif

void ReturnLargeBlocksOnFree() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace lib::http::heap
