#include "lib/http/worker.h"

#include <asio/executor_work_guard.hpp>

namespace lib::http {
namespace {

// Idle buffer sets kept per worker; beyond this they are freed.
constexpr std::size_t kMaxPooledBuffers = 64;
// Kept connections per worker that may hold their buffers while they wait.
constexpr std::size_t kMaxHotIdleConns = 256;
// A write buffer grown past this is freed rather than pooled, bytes.
constexpr std::size_t kMaxPooledWriteBytes = 64 << 10;

}  // namespace

// One thread runs this context, so it is told so and skips the work of sharing.
Worker::Worker() : ctx_(ASIO_CONCURRENCY_HINT_UNSAFE_IO) {
  free_.reserve(kMaxPooledBuffers);
}

void Worker::Start() {
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(ctx_);
    ctx_.run();
  });
}

Worker::~Worker() {
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

bool Worker::TakeHotIdleSlot() {
  if (hotIdle_ >= kMaxHotIdleConns) return false;
  ++hotIdle_;
  return true;
}

std::unique_ptr<ConnBuffers> Worker::Acquire() {
  if (free_.empty()) return std::make_unique<ConnBuffers>();
  std::unique_ptr<ConnBuffers> b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void Worker::Release(std::unique_ptr<ConnBuffers> b) noexcept {
  // A read buffer that a long head grew is freed with its set rather than kept. Nothing here
  // allocates: the room for the pool was reserved up front.
  if (free_.size() >= kMaxPooledBuffers || b->read.capacity() != kConnBufferBytes) return;
  b->read.Clear();
  if (b->write.capacity() > kMaxPooledWriteBytes) std::string().swap(b->write);
  free_.push_back(std::move(b));
}

}  // namespace lib::http
