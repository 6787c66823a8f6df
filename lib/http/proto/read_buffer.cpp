#include "lib/http/proto/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace lib::http {

ReadBuffer::ReadBuffer(std::size_t defaultSize, GrowthBudget* growth)
    : defaultSize_(std::max<std::size_t>(defaultSize, 1)),
      growth_(growth),
      capacity_(defaultSize_),
      data_(std::make_unique_for_overwrite<char[]>(capacity_)) {
  ForbidBytes(data_.get(), capacity_);
}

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
  if constexpr (kPoisonGivenUpBytes) giveUpConsumed();
  if (end_ == capacity_ && start_ > 0) {
    AllowBytes(data_.get(), UnreadSize());
    std::memmove(data_.get(), data_.get() + start_, UnreadSize());
    end_ -= start_;
    start_ = 0;
    // What the move left behind past the unread bytes is given up below.
    if constexpr (kPoisonGivenUpBytes) givenUpFront_ = 0;
  }
  if (end_ == capacity_ && headActive_) {
    // The head may need every unread byte plus its whole budget; doubling keeps the copies of
    // a long head linear, and the cap keeps a read from ever being asked for nothing. A
    // doubling that would take more than half the cap goes to the cap at once: a head past the
    // last doubling would otherwise copy all of it again for the few bytes left.
    const std::size_t cap = UnreadSize() + budget_;
    std::size_t capacity = std::min(capacity_ * 2, cap);
    if (capacity > cap / 2) capacity = cap;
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
  if constexpr (kPoisonGivenUpBytes) {
    GiveUpBytes(data_.get() + end_, dirtyEnd_ - end_);
    dirtyEnd_ = end_;
  }
  std::size_t room = capacity_ - end_;
  if (headActive_) room = std::min(room, budget_);
  AllowBytes(data_.get() + end_, room);
  return {data_.get() + end_, room};
}

void ReadBuffer::Filled(std::size_t n) {
  end_ += n;
  if (headActive_) budget_ -= std::min(n, budget_);
  if constexpr (kPoisonGivenUpBytes) dirtyEnd_ = std::max(dirtyEnd_, end_);
  ForbidBytes(data_.get() + end_, capacity_ - end_);
}

void ReadBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> next = std::make_unique_for_overwrite<char[]>(capacity);
  ForbidBytes(next.get(), capacity);
  AllowBytes(next.get(), UnreadSize());
  std::memcpy(next.get(), data_.get() + start_, UnreadSize());
  if constexpr (kPoisonGivenUpBytes) {
    // Views into the old bytes read the pattern until the memory is used again.
    AllowBytes(data_.get(), capacity_);
    std::memset(data_.get(), kPoisonByte, capacity_);
    givenUpFront_ = 0;
    dirtyEnd_ = UnreadSize();
  }
  end_ -= start_;
  start_ = 0;
  data_ = std::move(next);
  capacity_ = capacity;
}

// The bytes consumed before the unread ones, and those a reset left behind (Consume and Clear
// start again at the front), are given up when the next read may begin.
void ReadBuffer::giveUpConsumed() {
  // Started again at the front since the last read: what was there is in the dirty tail.
  if (start_ < givenUpFront_) givenUpFront_ = 0;
  GiveUpBytes(data_.get() + givenUpFront_, start_ - givenUpFront_);
  givenUpFront_ = start_;
  dirtyEnd_ = std::max(dirtyEnd_, end_);
}

}  // namespace lib::http
