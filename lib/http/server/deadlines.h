// The deadlines of one worker's connections: a list per kind of wait, each kept in order of
// expiry, and one timer for them all.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace lib::http {

// The timer type of a worker: bound to its io_context, with no type-erased executor.
using WorkerTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                               asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // The kinds of wait. All waits of a kind last the same, so a new deadline goes at the end of
  // its list: setting and clearing one costs no system call, and the timer is re-armed only
  // when the earliest deadline of all comes earlier.
  enum class Kind : std::uint8_t { kHead, kIdle, kPark, kStall, kBodyDrop, kLinger };
  static constexpr std::size_t kKinds = 6;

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

  // The timer is the worker's, and lives no longer than its io_context; this object may
  // outlive it, as long as only Clear is called then.
  explicit Deadlines(WorkerTimer& timer) : timer_(timer) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Gives e the deadline at, in place of any it had. May throw std::bad_alloc when the timer
  // must be re-armed; e then has the deadline but the timer is not armed for it.
  void Set(Entry& e, Kind kind, Clock::time_point at);
  // Takes e's deadline away, if it has one.
  void Clear(Entry& e) noexcept;

 private:
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  void armFor(Clock::time_point at);
  void onTimer();
  void expire(Clock::time_point now);
  Clock::time_point earliest() const;

  WorkerTimer& timer_;
  List lists_[kKinds];
  bool armed_ = false;
  Clock::time_point armedAt_{};
};

}  // namespace lib::http
