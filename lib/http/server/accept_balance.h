// Which workers take new connections.
//
// Every worker accepts on a descriptor of its own of the one listening socket, registered for
// exclusive wake-ups: for each new connection the kernel wakes one loop, the first in the
// socket's wait queue that is blocked in its wait (a loop that is busy only finds the socket
// ready at its next wait, and the kernel goes on to the next), and a new registration joins the
// queue at its end. With clients that connect at a slow pace every loop is waiting, so the
// first registered one takes every connection, and kept connections pile up on one worker.
//
// So a worker whose open connections clearly outnumber the least loaded worker's takes its
// descriptor out of its loop, and the kernel wakes the next in the queue instead; it is put
// back, at the end of the queue, once it is among the least loaded again. Both happen when the
// balance tips, not per connection: "clearly" is more than one connection and an eighth more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/outcome/outcome.h"

namespace lib::http {

class AcceptBalance {
 public:
  // One worker's descriptor of the listening socket.
  class Member {
   public:
    // Open connections of the member's worker; any thread.
    virtual std::size_t openConns() const = 0;
    // Registers the descriptor in the worker's loop for exclusive wake-ups, or takes it out. Called
    // under the balance's lock, from any thread.
    virtual Outcome Arm() = 0;
    virtual void Disarm() = 0;

    bool armed() const { return state_.load(std::memory_order_relaxed) == State::kArmed; }

   protected:
    ~Member() = default;

   private:
    friend class AcceptBalance;
    enum class State : std::uint8_t { kOut, kArmed, kDisarmed, kPaused };
    std::atomic<State> state_{State::kOut};
  };

  // True when a worker with open connections holds clearly more than one with least.
  static bool Heavy(std::size_t open, std::size_t least) {
    return open > least + kSlack + least / 8;
  }

  // Adds m; before any member starts.
  void Add(Member& m) { members_.push_back(&m); }
  // m starts accepting, armed, unless its registration fails.
  Outcome Start(Member& m);
  // m stops accepting for good: out of its loop, and never armed again.
  void Stop(Member& m);
  // After m accepted a connection: m steps out when it holds clearly more than the least
  // loaded, and those among the least loaded step back in. Returns whether m is still in. Costs
  // a few loads when nothing tips.
  bool AfterAccept(Member& m);
  // m, out, found more connections pending, of which the kernel may have told only m: the
  // least loaded member is registered anew, which makes the kernel tell it of them.
  void HandOver(Member& m);
  // m pauses after a failure to accept that may pass: out of its loop, where a level-triggered
  // registration would end every wait at once while connections are pending, and armed by no
  // other member meanwhile.
  void Pause(Member& m);
  // m, paused, is registered anew; nothing for a member that did not pause. A failure leaves
  // it paused.
  Outcome Resume(Member& m);

 private:
  static constexpr std::size_t kSlack = 1;

  // The fewest open connections of a member that accepts or may again for the balance, or
  // SIZE_MAX when none does.
  std::size_t least() const;
  bool mustTip(Member& m) const;
  // Registers x anew; under the lock.
  void rearm(Member& x);
  // Gives x the state s and keeps count of those disarmed; under the lock.
  void setState(Member& x, Member::State s);

  std::mutex mu_;
  std::vector<Member*> members_;          // fixed before the first Start
  std::atomic<std::size_t> disarmed_{0};  // members out of their loops for the balance; under mu_
};

}  // namespace lib::http
