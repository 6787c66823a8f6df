/*
 * Replaces the global operator new and delete with malloc and free, keeping a per-thread count and
 * letting the throwing forms fail from a set size up.
 */
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocations = 0;
std::atomic<std::size_t> failFrom{0};
}  // namespace

namespace support {
std::size_t AllocationsOnThisThread() {
  return allocations;
}
void FailAllocationsOfAtLeast(std::size_t bytes) {
  failFrom.store(bytes);
}
}  // namespace support

// g++ 12 takes the free() inside these replacements, once inlined, for a mismatch with new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Counted before the outcome is known, so a request that throws counts too.
  ++allocations;
  const std::size_t fail = failFrom.load(std::memory_order_relaxed);
  // With a threshold of 4096, a request for 4095 bytes passes and one for 4096 throws.
  if (fail != 0 && n >= fail) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhaustion here, so an empty request takes one
  // byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
