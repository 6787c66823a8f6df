// How many CPUs the process may keep busy, which sets how many workers serve.
#pragma once

#include <cstddef>

namespace lib::os {

// The number of CPUs this process may keep busy: those it may run on, or fewer when a CPU quota
// of its control groups allows less time (rounded up); at least 1. Windows: the affinity alone.
std::size_t UsableCpuCount();

}  // namespace lib::os
