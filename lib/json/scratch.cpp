#include "lib/json/scratch.h"

#include <mutex>
#include <utility>
#include <vector>

namespace lib::json {
namespace {

struct SharedPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<std::string>> idle;
};

// Never destroyed: a Scratch released during exit must still find its pool.
SharedPool& sharedPool() {
  static SharedPool* const pool = [] {
    auto* p = new SharedPool;
    p->idle.reserve(kMaxPooledScratchBuffers);  // handing back never allocates
    return p;
  }();
  return *pool;
}

// Each thread keeps the buffer it handed back last, so a worker's steady state takes no lock;
// the shared pool serves nested use and threads that have none yet.
thread_local std::unique_ptr<std::string> threadSlot;

}  // namespace

Scratch::Scratch() {
  if (threadSlot) {
    buffer_ = std::move(threadSlot);
    return;
  }
  SharedPool& pool = sharedPool();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      buffer_ = std::move(pool.idle.back());
      pool.idle.pop_back();
      return;
    }
  }
  buffer_ = std::make_unique<std::string>();
}

Scratch::~Scratch() {
  if (buffer_->capacity() > kMaxPooledScratchBytes) return;  // freed with buffer_
  buffer_->clear();
  if (!threadSlot) {
    threadSlot = std::move(buffer_);
    return;
  }
  SharedPool& pool = sharedPool();
  std::lock_guard lock(pool.mutex);
  if (pool.idle.size() < kMaxPooledScratchBuffers) pool.idle.push_back(std::move(buffer_));
}

}  // namespace lib::json
