#include "lib/http/proto/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace lib::http {

ReadBuffer::ReadBuffer(std::size_t defaultSize, GrowthBudget* growth)
    : defaultSize_(std::max<std::size_t>(defaultSize, 1)),
      growth_(growth),
      capacity_(defaultSize_),
      data_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

ReadBuffer::~ReadBuffer() {
  if (growth_ != nullptr) growth_->Give(capacity_ - defaultSize_);
}

void ReadBuffer::StartHead(std::size_t budget) {
  headActive_ = true;
  growthRefused_ = false;
  budget_ = budget;
}

void ReadBuffer::Shrink() {
  if (capacity_ == defaultSize_ || UnreadSize() > defaultSize_) return;
  const std::size_t growth = capacity_ - defaultSize_;
  reallocate(defaultSize_);
  if (growth_ != nullptr) growth_->Give(growth);
}

std::span<char> ReadBuffer::Room() {
  if (headActive_ && budget_ == 0) return {};
  if (end_ == capacity_ && start_ > 0) {
    std::memmove(data_.get(), data_.get() + start_, UnreadSize());
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_ && headActive_) {
    // The head may need every unread byte plus its whole budget; doubling keeps the copies of
    // a long head linear, and the cap keeps a read from ever being asked for nothing.
    const std::size_t capacity = std::min(capacity_ * 2, UnreadSize() + budget_);
    const std::size_t more = capacity - capacity_;
    if (growth_ != nullptr && !growth_->Take(more)) {
      growthRefused_ = true;
      return {};
    }
    try {
      reallocate(capacity);
    } catch (...) {
      if (growth_ != nullptr) growth_->Give(more);
      throw;
    }
  }
  std::size_t room = capacity_ - end_;
  if (headActive_) room = std::min(room, budget_);
  return {data_.get() + end_, room};
}

void ReadBuffer::Filled(std::size_t n) {
  end_ += n;
  if (headActive_) budget_ -= std::min(n, budget_);
}

void ReadBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> next = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(next.get(), data_.get() + start_, UnreadSize());
  end_ -= start_;
  start_ = 0;
  data_ = std::move(next);
  capacity_ = capacity;
}

}  // namespace lib::http
