/*
 * Keeps a byte budget shared between threads without a lock: Take reserves or refuses, Give
 * returns, and figures reports use, peak and refusals.
 */
#include "lib/http/server/head_memory.h"

#include <limits>

namespace lib::http {

// 1 GiB gives 512 MiB under a cgroup, 256 MiB if physical; an unknown source leaves the budget
// practically unlimited.
std::size_t HeadMemory::For(const os::MemoryLimit& limit) {
  switch (limit.source) {
    case os::MemorySource::kCgroup:
      return static_cast<std::size_t>(limit.bytes / 2);
    case os::MemorySource::kPhysical:
      return static_cast<std::size_t>(limit.bytes / 4);
    case os::MemorySource::kUnknown:
      break;
  }
  return std::numeric_limits<std::size_t>::max();
}

bool HeadMemory::Take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in used + bytes. With a limit of 100 and 70 used, 30 fits and 31
    // is refused.
    if (used > limit_ || bytes > limit_ - used) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  const std::size_t now = used + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so a higher one from another thread ends the loop.
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

// Pass only what a successful Take reserved; more would wrap the unsigned count.
void HeadMemory::Give(std::size_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

HeadMemory::Figures HeadMemory::figures() const {
  return {limit_, used_.load(std::memory_order_relaxed), peak_.load(std::memory_order_relaxed),
          refused_.load(std::memory_order_relaxed)};
}

}  // namespace lib::http
