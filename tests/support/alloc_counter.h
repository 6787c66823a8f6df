// Counts heap allocations made through operator new, so tests can show that a steady-state
// path allocates nothing. Linking this library replaces the global operator new and delete.
#pragma once

#include <cstddef>

namespace support {

// The number of allocations the calling thread has made so far.
std::size_t AllocationsOnThisThread();

}  // namespace support
