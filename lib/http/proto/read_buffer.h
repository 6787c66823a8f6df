// A connection's read buffer and the byte budget of the request head being read: the arithmetic
// of growing, compacting and carrying bytes over from one request to the next, with no I/O.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "lib/http/proto/given_up_bytes.h"

namespace lib::http {

// Memory that read buffers may grow into, shared by many of them: a buffer asks before it grows
// and gives the growth back when it shrinks or goes.
class GrowthBudget {
 public:
  // True when bytes more may be taken, and then they are.
  virtual bool Take(std::size_t bytes) = 0;
  virtual void Give(std::size_t bytes) noexcept = 0;

 protected:
  ~GrowthBudget() = default;
};

class ReadBuffer {
 public:
  // A buffer of defaultSize bytes; it grows only while a head needs more, within growth when
  // one is given (which must outlive it), and Shrink gives the growth back.
  explicit ReadBuffer(std::size_t defaultSize, GrowthBudget* growth = nullptr);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The bytes read and not yet used, oldest first. A view into them stays valid after they are
  // consumed, until the next call of Room: that one may hand them out to be read into again.
  // (In builds with checks, Room overwrites given-up bytes with a poison pattern first; under
  // AddressSanitizer no byte outside the unread ones and the room may be read at all.)
  std::span<char> Unread() { return {data_.get() + start_, end_ - start_}; }
  std::size_t UnreadSize() const { return end_ - start_; }
  // Drops the first n unread bytes (n <= UnreadSize()).
  void Consume(std::size_t n) {
    start_ += n < UnreadSize() ? n : UnreadSize();
    if (start_ == end_) start_ = end_ = 0;
  }

  // Starts a request head: every byte read from now on counts against budget; the unread bytes
  // already here do not. While the head lasts, the buffer may grow to hold them and the whole
  // budget, and never beyond.
  void StartHead(std::size_t budget);
  // Ends the head (read, or given up): reads no longer count, and the buffer no longer grows.
  void EndHead() { headActive_ = false; }
  // True while a head is read and no further byte may be read for it: its budget is used up,
  // or the buffer is full and the growth budget refused it more room.
  bool BudgetSpent() const { return headActive_ && (budget_ == 0 || growthRefused_); }
  // True when the growth budget refused room to the current or last head.
  bool growthRefused() const { return growthRefused_; }

  // Where the next read goes. It is never empty while a head is read and its budget is not
  // spent; outside a head it is empty only when the unread bytes fill the whole buffer. Bytes
  // read into it must be reported with Filled before any other call.
  std::span<char> Room();
  // Records that n bytes (at most Room().size()) were read into Room().
  void Filled(std::size_t n);

  // Gives a grown buffer back once what is unread fits the default size again; call it between
  // requests. Frees nothing while the unread bytes need the room.
  void Shrink();

  // Drops every unread byte and ends a head, as for a buffer that another connection will use
  // next. Allocates nothing.
  void Clear() {
    start_ = end_ = 0;
    headActive_ = false;
  }

  std::size_t capacity() const { return capacity_; }

 private:
  void reallocate(std::size_t capacity);
  // Builds with checks: gives up what nobody may read once the next read may begin.
  void giveUpConsumed();

  std::size_t defaultSize_;
  GrowthBudget* growth_;
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t start_ = 0;  // unread bytes are data_[start_, end_)
  std::size_t end_ = 0;
  bool headActive_ = false;
  bool growthRefused_ = false;
  std::size_t budget_ = 0;  // bytes the current head may still read
  // Builds with checks: [0, givenUpFront_) is given up already, and [end_, dirtyEnd_) may
  // still hold bytes that were read into it earlier.
  std::size_t givenUpFront_ = 0;
  std::size_t dirtyEnd_ = 0;
};

}  // namespace lib::http
