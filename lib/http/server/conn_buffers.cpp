#include "lib/http/server/conn_buffers.h"

namespace lib::http {
namespace {

// Idle buffer sets kept per worker; beyond this they are freed.
constexpr std::size_t kMaxPooledBuffers = 64;
// A write buffer grown past this is freed rather than pooled, bytes.
constexpr std::size_t kMaxPooledWriteBytes = 64 << 10;

}  // namespace

BufferPool::BufferPool(GrowthBudget& headMemory, Counters& counters)
    : headMemory_(headMemory), counters_(counters) {
  free_.reserve(kMaxPooledBuffers);
}

std::unique_ptr<ConnBuffers> BufferPool::Acquire() {
  std::unique_ptr<ConnBuffers> b;
  if (free_.empty()) {
    b = std::make_unique<ConnBuffers>(*this);
  } else {
    b = std::move(free_.back());
    free_.pop_back();
  }
  Counters::Add(counters_.buffersLent);
  return b;
}

void BufferPool::Release(std::unique_ptr<ConnBuffers> b) noexcept {
  // A read buffer that a long head grew is freed with its set rather than kept. Nothing here
  // allocates: the room for the pool was reserved up front.
  Counters::Sub(counters_.buffersLent);
  if (free_.size() >= kMaxPooledBuffers || b->read.capacity() != kConnBufferBytes) return;
  b->read.Clear();
  if (b->write.capacity() > kMaxPooledWriteBytes) std::string().swap(b->write);
  b->w.FreeStorageOver(kMaxPooledWriteBytes);
  free_.push_back(std::move(b));
}

}  // namespace lib::http
