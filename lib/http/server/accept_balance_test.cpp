#include "lib/http/server/accept_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace lib::http {
namespace {

// The kernel as the balance relies on it: each new connection goes to the first registered
// member of the socket's wait queue (every loop waits, as with a client that connects at a slow
// pace), and a registration joins the queue at its end.
class Kernel {
 public:
  class Member final : public AcceptBalance::Member {
   public:
    Member(Kernel& k) : kernel_(k) {}
    std::size_t openConns() const override { return open; }
    Outcome Arm() override {
      ++kernel_.registrations;
      kernel_.queue.push_back(this);
      return {};
    }
    void Disarm() override {
      ++kernel_.registrations;
      std::erase(kernel_.queue, this);
    }
    std::size_t open = 0;

   private:
    Kernel& kernel_;
  };

  explicit Kernel(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(std::make_unique<Member>(*this));
      balance.Add(*members.back());
    }
    for (auto& m : members)
      EXPECT_TRUE(balance.Start(*m).Ok());
    registrations = 0;
  }

  // One new connection; false when no member would take it.
  bool Connect() {
    if (queue.empty()) return false;
    Member& m = *queue.front();
    ++m.open;
    balance.AfterAccept(m);
    return true;
  }

  // n connections pending at once: the woken member takes them until it steps out, and the
  // member registered last (told of them by its registration) takes the rest, and so on.
  void Burst(std::size_t n) {
    Member* taker = queue.empty() ? nullptr : queue.front();
    bool out = false;
    while (n > 0 && taker != nullptr) {
      ++taker->open;
      --n;
      if (out) {
        balance.HandOver(*taker);
        taker = queue.empty() ? nullptr : queue.back();
        out = false;
      } else {
        out = !balance.AfterAccept(*taker);
      }
    }
    EXPECT_EQ(n, 0u);
  }

  std::size_t most() const {
    std::size_t n = 0;
    for (const auto& m : members)
      n = std::max(n, m->open);
    return n;
  }
  std::size_t fewest() const {
    std::size_t n = SIZE_MAX;
    for (const auto& m : members)
      n = std::min(n, m->open);
    return n;
  }

  AcceptBalance balance;
  std::vector<std::unique_ptr<Member>> members;
  std::deque<Member*> queue;
  std::size_t registrations = 0;  // since the start
};

TEST(AcceptBalanceTest, ConnectionsOneAfterAnotherSpreadOverEveryWorker) {
  struct Row {
    std::size_t workers;
    std::size_t conns;
  } rows[] = {{2, 64}, {2, 1000}, {4, 64}, {4, 10000}, {16, 500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.workers << " workers, " << row.conns << " connections");
    Kernel k(row.workers);
    for (std::size_t i = 0; i < row.conns; ++i)
      ASSERT_TRUE(k.Connect()) << i;
    // Within the slack of the least loaded, not all on the first registered worker.
    EXPECT_FALSE(AcceptBalance::Heavy(k.most(), k.fewest() + 1)) << k.most() << " " << k.fewest();
    // The balance tips now and then, not for every connection, and ever more rarely as the
    // workers fill: a tip costs two registrations.
    EXPECT_LT(k.registrations, row.conns);
    if (row.conns / row.workers >= 250) {
      EXPECT_LE(k.registrations * 10, row.conns) << k.registrations;
    }
  }
}

TEST(AcceptBalanceTest, ConnectionsPendingAtOnceSpreadToo) {
  struct Row {
    std::size_t workers;
    std::size_t conns;
  } rows[] = {{2, 4}, {2, 64}, {4, 64}, {4, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.workers << " workers, " << row.conns << " connections");
    Kernel k(row.workers);
    k.Burst(row.conns);
    // A worker finds out that more are pending by taking one more.
    EXPECT_FALSE(AcceptBalance::Heavy(k.most(), k.fewest() + 2)) << k.most() << " " << k.fewest();
  }
}

TEST(AcceptBalanceTest, SomeWorkerAlwaysTakesNewConnectionsAsConnectionsComeAndGo) {
  std::mt19937 random(7);
  Kernel k(3);
  for (int step = 0; step < 20000; ++step) {
    if (random() % 3 != 0) {
      ASSERT_TRUE(k.Connect()) << step;
    } else {
      // Connections end unevenly: mostly on the first worker.
      Kernel::Member& m = *k.members[random() % 4 == 0 ? random() % 3 : 0];
      if (m.open > 0) --m.open;
    }
  }
}

TEST(AcceptBalanceTest, AStoppedMemberIsNeverArmedAgain) {
  Kernel k(2);
  k.balance.Stop(*k.members[0]);
  EXPECT_FALSE(k.members[0]->armed());
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(k.Connect());
  EXPECT_EQ(k.members[0]->open, 0u);
  EXPECT_EQ(k.members[1]->open, 100u);
  EXPECT_EQ(k.queue.size(), 1u);
}

// A paused member is out of its loop, and no other member's balancing puts it back, even as
// the least loaded; it comes back when it resumes, and a stop while paused keeps it out.
TEST(AcceptBalanceTest, APausedMemberStaysOutUntilItResumes) {
  Kernel k(3);
  Kernel::Member& paused = *k.members[0];
  k.balance.Pause(paused);
  EXPECT_FALSE(paused.armed());
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(k.Connect());
  k.Burst(64);
  EXPECT_EQ(paused.open, 0u);
  EXPECT_EQ(std::count(k.queue.begin(), k.queue.end(), &paused), 0);

  EXPECT_TRUE(k.balance.Resume(paused).Ok());
  EXPECT_TRUE(paused.armed());
  EXPECT_EQ(std::count(k.queue.begin(), k.queue.end(), &paused), 1);
  // Resuming a member that did not pause registers nothing.
  const std::size_t registrations = k.registrations;
  EXPECT_TRUE(k.balance.Resume(*k.members[1]).Ok());
  EXPECT_EQ(k.registrations, registrations);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(k.Connect());
  EXPECT_GT(paused.open, 0u);

  k.balance.Pause(paused);
  k.balance.Stop(paused);
  EXPECT_TRUE(k.balance.Resume(paused).Ok());
  EXPECT_FALSE(paused.armed());
  EXPECT_EQ(std::count(k.queue.begin(), k.queue.end(), &paused), 0);
}

}  // namespace
}  // namespace lib::http
