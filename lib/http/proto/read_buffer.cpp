#include "lib/http/proto/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace lib::http {

ReadBuffer::ReadBuffer(std::size_t defaultSize)
    : defaultSize_(std::max<std::size_t>(defaultSize, 1)),
      capacity_(defaultSize_),
      data_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

void ReadBuffer::StartHead(std::size_t budget) {
  headActive_ = true;
  budget_ = budget;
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
    reallocate(std::min(capacity_ * 2, UnreadSize() + budget_));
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
