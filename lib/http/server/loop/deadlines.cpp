#include "lib/http/server/loop/deadlines.h"

namespace lib::http {
namespace {

// A deadline that comes before the last ones of its list (one set from an earlier start, as a
// parked connection's idle wait is) is put in order over at most this many of them; further
// back, it fires up to as late as those do.
constexpr int kMaxOrderSteps = 32;

}  // namespace

void Deadlines::Set(Entry& e, Kind kind, Clock::time_point at) {
  Clear(e);
  List& l = lists_[static_cast<std::size_t>(kind)];
  Entry* after = l.tail;
  for (int steps = 0; after != nullptr && after->at_ > at && steps < kMaxOrderSteps; ++steps)
    after = after->prev_;
  e.at_ = at;
  e.list_ = static_cast<std::uint8_t>(kind);
  e.prev_ = after;
  e.next_ = after != nullptr ? after->next_ : l.head;
  (e.next_ != nullptr ? e.next_->prev_ : l.tail) = &e;
  (after != nullptr ? after->next_ : l.head) = &e;
  if (at < next_) next_ = at;
}

void Deadlines::Clear(Entry& e) noexcept {
  if (e.list_ == kKinds) return;
  List& l = lists_[e.list_];
  (e.prev_ != nullptr ? e.prev_->next_ : l.head) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : l.tail) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.list_ = kKinds;
  // The earliest time stays as it is: when it comes with nothing due, it moves on to what is
  // left.
}

Deadlines::Clock::time_point Deadlines::earliestSet() const {
  Clock::time_point first = Clock::time_point::max();
  for (const List& l : lists_) {
    if (l.head != nullptr && l.head->at_ < first) first = l.head->at_;
  }
  return first;
}

void Deadlines::ExpireDue(Clock::time_point now) {
  if (now < next_) return;
  for (std::size_t k = 0; k < kKinds; ++k) {
    List& l = lists_[k];
    while (l.head != nullptr && l.head->at_ <= now) {
      Entry& e = *l.head;
      Clear(e);
      e.OnDeadline(static_cast<Kind>(k));
    }
  }
  next_ = earliestSet();
}

}  // namespace lib::http
