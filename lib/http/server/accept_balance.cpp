/*
 * Shifts accepting between workers by moving each member through four states, written under one
 * mutex and read without it. `AfterAccept` decides from relaxed loads whether anything may tip,
 * and only then locks, measures again and arms or disarms. `disarmed_` has to match the number of
 * members in `kDisarmed`, because a zero there lets the usual accept skip the scan.
 */
#include "lib/http/server/accept_balance.h"

#include <algorithm>
#include <limits>

namespace lib::http {

Outcome AcceptBalance::Start(Member& m) {
  std::lock_guard lock(mu_);
  // On failure m stays `kOut`, so `least()` ignores it and no other member's balancing arms it.
  if (Outcome armed = m.Arm(); !armed.Ok()) return armed;
  m.state_.store(Member::State::kArmed, std::memory_order_relaxed);
  return {};
}

void AcceptBalance::Stop(Member& m) {
  std::lock_guard lock(mu_);
  switch (m.state_.load(std::memory_order_relaxed)) {
    case Member::State::kArmed:
      m.Disarm();
      break;
    case Member::State::kDisarmed:
      // This path bypasses `setState`, so the count is lowered here; paused members were never in
      // it.
      disarmed_.store(disarmed_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      break;
    case Member::State::kOut:
    case Member::State::kPaused:
      break;
  }
  m.state_.store(Member::State::kOut, std::memory_order_relaxed);
}

std::size_t AcceptBalance::least() const {
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (const Member* x : members_) {
    const Member::State st = x->state_.load(std::memory_order_relaxed);
    if (st == Member::State::kArmed || st == Member::State::kDisarmed)
      fewest = std::min(fewest, x->openConns());
  }
  return fewest;
}

bool AcceptBalance::mustTip(Member& m) const {
  // m is out, and takes what is pending only as it drains events from before.
  if (!m.armed()) return true;
  const std::size_t fewest = least();
  if (Heavy(m.openConns(), fewest)) return true;
  // `least()` counts disarmed members too, so one at the minimum is due back in.
  for (const Member* x : members_) {
    if (x->state_.load(std::memory_order_relaxed) == Member::State::kDisarmed &&
        x->openConns() <= fewest)
      return true;
  }
  return false;
}

void AcceptBalance::setState(Member& x, Member::State s) {
  const Member::State was = x.state_.load(std::memory_order_relaxed);
  // A plain load and store suffice, as writers hold the lock; the atomic serves the unlocked
  // reader.
  std::size_t out = disarmed_.load(std::memory_order_relaxed);
  if (was == Member::State::kDisarmed) --out;
  if (s == Member::State::kDisarmed) ++out;
  disarmed_.store(out, std::memory_order_relaxed);
  x.state_.store(s, std::memory_order_relaxed);
}

void AcceptBalance::rearm(Member& x) {
  x.Disarm();
  // A failed registration counts as disarmed, so a later `AfterAccept` tries it again.
  setState(x, x.Arm().Ok() ? Member::State::kArmed : Member::State::kDisarmed);
}

bool AcceptBalance::AfterAccept(Member& m) {
  if (members_.size() < 2) return true;
  // The usual case, and a new connection's cost: nobody is out, and m holds too few to be
  // clearly more than anyone.
  if (disarmed_.load(std::memory_order_relaxed) == 0 && m.openConns() <= kSlack) return true;
  if (!mustTip(m)) return true;
  std::lock_guard lock(mu_);
  // Measured again, since another worker may have tipped the balance before the lock was taken.
  const std::size_t fewest = least();
  // Those among the least loaded first, so that one member at least stays armed.
  bool othersArmed = false;
  for (Member* x : members_) {
    if (x->state_.load(std::memory_order_relaxed) == Member::State::kDisarmed &&
        x->openConns() <= fewest && x->Arm().Ok()) {
      setState(*x, Member::State::kArmed);
    }
    if (x != &m && x->armed()) othersArmed = true;
  }
  // With A at 2 and B at 0, 2 > 0 + 1 + 0 takes A out; A returns once B also holds 2.
  if (othersArmed && m.armed() && Heavy(m.openConns(), fewest)) {
    m.Disarm();
    setState(m, Member::State::kDisarmed);
  }
  return m.armed();
}

void AcceptBalance::Pause(Member& m) {
  std::lock_guard lock(mu_);
  const Member::State st = m.state_.load(std::memory_order_relaxed);
  // A stopped member must not become paused, or `Resume` would arm it again.
  if (st == Member::State::kOut || st == Member::State::kPaused) return;
  if (st == Member::State::kArmed) m.Disarm();
  setState(m, Member::State::kPaused);
}

Outcome AcceptBalance::Resume(Member& m) {
  // Only m itself pauses and resumes: a member that did not pause costs a load.
  if (m.state_.load(std::memory_order_relaxed) != Member::State::kPaused) return {};
  std::lock_guard lock(mu_);
  Outcome armed = m.Arm();
  if (armed.Ok()) setState(m, Member::State::kArmed);
  return armed;
}

void AcceptBalance::HandOver(Member& m) {
  std::lock_guard lock(mu_);
  // Already back in, m hears of pending connections through its own registration.
  if (m.armed()) return;
  Member* lightest = nullptr;
  for (Member* x : members_) {
    if (x->armed() && (lightest == nullptr || x->openConns() < lightest->openConns())) lightest = x;
  }
  if (lightest != nullptr) rearm(*lightest);
}

}  // namespace lib::http
