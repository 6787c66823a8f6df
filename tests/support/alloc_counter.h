// Counts heap allocations made through operator new, so tests can show that a steady-state
// path allocates nothing, and makes large ones fail on demand, so tests can show what running
// out of memory does. Linking this library replaces the global operator new and delete.
#pragma once

#include <cstddef>

namespace support {

// The number of allocations the calling thread has made so far.
std::size_t AllocationsOnThisThread();

// From now on, on every thread, operator new throws std::bad_alloc for a request of at least
// `bytes` bytes; 0 lets every request through again.
void FailAllocationsOfAtLeast(std::size_t bytes);

}  // namespace support
