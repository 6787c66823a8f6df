// The deadlines of one worker: a list per kind of wait, each kept in order of expiry; the
// earliest of them all is the time-out of the worker's loop.
#pragma once

#include <chrono>
#include <cstdint>

namespace lib::http {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // The kinds of wait. All waits of a kind last the same, so a new deadline belongs at the end
  // of its list: setting and clearing one costs no system call and no timer. One set from an
  // earlier start (as a parked connection's idle wait is) is put in order among at most the
  // last 32 of its list; further back, it fires when the deadline it follows does, late by at
  // most the gap between the two, and never after the latest deadline of its kind.
  // The worker's own waits (the memory release after a burst, the pause after a failed accept)
  // are few, and kept in order like the others.
  enum class Kind : std::uint8_t {
    kHead,
    kIdle,
    kPark,
    kStall,
    kBodyDrop,
    kLinger,
    kRelease,
    kAcceptPause
  };
  static constexpr std::size_t kKinds = 8;

  // What a deadline belongs to: at most one deadline at a time.
  class Entry {
   public:
    // The deadline passed; the entry has left its list. Runs on the worker's thread.
    virtual void OnDeadline(Kind kind) = 0;

   protected:
    ~Entry() = default;

   private:
    friend class Deadlines;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point at_{};
    std::uint8_t list_ = kKinds;  // kKinds: in no list
  };

  Deadlines() = default;
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Gives e the deadline at, in place of any it had.
  void Set(Entry& e, Kind kind, Clock::time_point at);
  // Takes e's deadline away, if it has one.
  void Clear(Entry& e) noexcept;

  // No deadline comes before this (one may have been cleared since); time_point::max() when
  // none is set.
  Clock::time_point Earliest() const { return next_; }
  // Calls OnDeadline for every deadline at or before now.
  void ExpireDue(Clock::time_point now);

 private:
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  Clock::time_point earliestSet() const;

  List lists_[kKinds];
  Clock::time_point next_ = Clock::time_point::max();
};

}  // namespace lib::http
