#include "lib/http/server/accept_balance.h"

#include <algorithm>
#include <limits>

namespace lib::http {

int AcceptBalance::Start(Member& m) {
  std::lock_guard lock(mu_);
  if (const int err = m.Arm(); err != 0) return err;
  m.state_.store(Member::State::kArmed, std::memory_order_relaxed);
  return 0;
}

void AcceptBalance::Stop(Member& m) {
  std::lock_guard lock(mu_);
  if (m.state_.load(std::memory_order_relaxed) == Member::State::kArmed) m.Disarm();
  m.state_.store(Member::State::kOut, std::memory_order_relaxed);
}

std::size_t AcceptBalance::least() const {
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (const Member* x : members_) {
    if (x->state_.load(std::memory_order_relaxed) != Member::State::kOut)
      fewest = std::min(fewest, x->openConns());
  }
  return fewest;
}

bool AcceptBalance::mustTip(Member& m) const {
  const std::size_t fewest = least();
  if (m.armed() && Heavy(m.openConns(), fewest)) return true;
  for (const Member* x : members_) {
    if (x->state_.load(std::memory_order_relaxed) == Member::State::kDisarmed &&
        x->openConns() <= fewest)
      return true;
  }
  return false;
}

void AcceptBalance::rearm(Member& x) {
  x.Disarm();
  x.state_.store(x.Arm() == 0 ? Member::State::kArmed : Member::State::kDisarmed,
                 std::memory_order_relaxed);
}

bool AcceptBalance::AfterAccepts(Member& m, bool drained) {
  if (members_.size() < 2) return true;
  if (!mustTip(m) && (drained || m.armed())) return true;
  std::lock_guard lock(mu_);
  const std::size_t fewest = least();
  // Those among the least loaded first, so that one member at least stays armed.
  bool armedNow = false;
  Member* lightest = nullptr;  // of the others that are armed
  for (Member* x : members_) {
    if (x->state_.load(std::memory_order_relaxed) == Member::State::kDisarmed &&
        x->openConns() <= fewest && x->Arm() == 0) {
      x->state_.store(Member::State::kArmed, std::memory_order_relaxed);
      armedNow = true;
    }
    if (x != &m && x->armed() && (lightest == nullptr || x->openConns() < lightest->openConns()))
      lightest = x;
  }
  if (lightest != nullptr && m.armed() && Heavy(m.openConns(), fewest)) {
    m.Disarm();
    m.state_.store(Member::State::kDisarmed, std::memory_order_relaxed);
  }
  if (drained || m.armed()) return true;
  // A registration made just now has already looked at the socket.
  if (!armedNow && lightest != nullptr) rearm(*lightest);
  return false;
}
}  // namespace lib::http
