#include "lib/http/server/loop/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>
#include <vector>

namespace lib::http {
namespace {

// A wait that the test ends by hand, as the loop would.
struct Gate {
  std::coroutine_handle<> waiting;
  auto operator co_await() {
    struct Awaiter {
      Gate& gate;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { gate.waiting = h; }
      void await_resume() noexcept {}
    };
    return Awaiter{*this};
  }
  void Open() { std::exchange(waiting, {}).resume(); }
};

// Counts its own destruction, to see a frame go.
struct Witness {
  int* gone;
  ~Witness() { ++*gone; }
};

Task<int> twice(int n) {
  co_return 2 * n;
}

Task<int> waitThenTwice(Gate& gate, int n) {
  co_await gate;
  co_return co_await twice(n);
}

Task<void> record(std::vector<std::string>& log, Gate& gate, int* gone) {
  Witness w{gone};
  log.push_back("started");
  const int v = co_await waitThenTwice(gate, 21);
  log.push_back("got " + std::to_string(v));
}

TEST(TaskTest, AStartedTaskRunsUntilItsFirstWaitAndGoesWhenItEnds) {
  std::vector<std::string> log;
  Gate gate;
  int gone = 0;
  record(log, gate, &gone).Start();
  EXPECT_EQ(log, std::vector<std::string>{"started"});
  ASSERT_TRUE(gate.waiting);
  EXPECT_EQ(gone, 0);
  gate.Open();
  EXPECT_EQ(log, (std::vector<std::string>{"started", "got 42"}));
  EXPECT_EQ(gone, 1);  // the frame freed itself
}

Task<int> fail() {
  throw std::runtime_error("broken");
  co_return 0;
}

Task<void> catchIt(std::string& seen) {
  try {
    co_await fail();
  } catch (const std::runtime_error& e) {
    seen = e.what();
  }
}

Task<void> throwAfterWait(Gate& gate, int* gone) {
  Witness w{gone};
  co_await gate;
  throw std::runtime_error("dropped");
}

TEST(TaskTest, WhatATaskThrowsReachesItsCallerOrEndsAStartedTask) {
  std::string seen;
  catchIt(seen).Start();
  EXPECT_EQ(seen, "broken");

  Gate gate;
  int gone = 0;
  throwAfterWait(gate, &gone).Start();
  gate.Open();  // throws inside the task: it ends, its locals destroyed, nothing escapes
  EXPECT_EQ(gone, 1);
}

TEST(TaskTest, ATaskNeverStartedRunsNothing) {
  std::vector<std::string> log;
  Gate gate;
  int gone = 0;
  { Task<void> t = record(log, gate, &gone); }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(gone, 0);  // the body never ran, so its local was never made
}

Task<int> one() {
  co_return 1;
}

Task<void> sumMany(long& total, long n) {
  for (long i = 0; i < n; ++i)
    total += co_await one();
}

TEST(TaskTest, ManyAwaitedTasksInARowDoNotGrowTheStack) {
  // Each awaited task hands control straight back to its caller: a million in a row would
  // overflow the stack if each were a nested call. g++ makes that hand-over a jump only when it
  // optimizes; unoptimized, the stack grows until a task waits (a connection's does at least
  // every few dozen requests).
#if !defined(__OPTIMIZE__)
  GTEST_SKIP() << "an unoptimized build nests the hand-over";
#endif
  long total = 0;
  sumMany(total, 1'000'000).Start();
  EXPECT_EQ(total, 1'000'000);
}

}  // namespace
}  // namespace lib::http
