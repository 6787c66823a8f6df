/*
 * Exercises the one-slot queue alone, then the wait on it together with a context, with real
 * threads where the wait has to block. The order of put, cancel and wait decides whether one
 * source, both or neither is ready when the wait begins. The threaded cases join their threads
 * before they check the result, so the locals those threads refer to outlive them.
 */
#include "lib/context/one_slot_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lib::context {
namespace {

using namespace std::chrono_literals;

TEST(OneSlotQueueTest, SecondPutIsLostUntilTheSlotIsTaken) {
  OneSlotQueue<std::string> q;
  EXPECT_FALSE(q.Full());
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_TRUE(q.TryPut("first"));
  EXPECT_FALSE(q.TryPut("second"));
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.TryTake(), "first");
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_TRUE(q.TryPut("third"));
  EXPECT_EQ(q.TryTake(), "third");
}

TEST(OneSlotQueueTest, HoldsMoveOnlyValues) {
  OneSlotQueue<std::unique_ptr<int>> q;
  EXPECT_TRUE(q.TryPut(std::make_unique<int>(7)));
  // The value must reach r by moves alone, through TryTake and the WaitResult; a copy on that path
  // would not compile for unique_ptr.
  auto r = WaitEither(*Root(), q);
  ASSERT_EQ(r.source, Source::kQueue);
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(**r.value, 7);
}

TEST(WaitEitherTest, TakesTheOnlyReadySource) {
  {
    SCOPED_TRACE("queue ready, context live");
    auto [ctx, cancel] = CancellableChild(Root());
    OneSlotQueue<int> q;
    q.TryPut(42);
    auto r = WaitEither(*ctx, q);
    EXPECT_EQ(r.source, Source::kQueue);
    EXPECT_EQ(r.value, 42);
    EXPECT_FALSE(q.Full());
    cancel();
  }
  {
    SCOPED_TRACE("context done, queue empty");
    auto [ctx, cancel] = CancellableChild(Root());
    // Cancelled before the wait starts: the loop looks at Done before it sleeps, so the call
    // returns without needing a wake-up.
    cancel();
    OneSlotQueue<int> q;
    auto r = WaitEither(*ctx, q);
    EXPECT_EQ(r.source, Source::kContext);
    EXPECT_FALSE(r.value.has_value());
  }
}

TEST(WaitEitherTest, WaitsForWhicheverBecomesReadyFirst) {
  {
    SCOPED_TRACE("a put arrives");
    auto [ctx, cancel] = CancellableChild(Root());
    OneSlotQueue<int> q;
    std::thread putter([&q] {
      std::this_thread::sleep_for(20ms);
      q.TryPut(5);
    });
    auto r = WaitEither(*ctx, q);
    putter.join();
    EXPECT_EQ(r.source, Source::kQueue);
    EXPECT_EQ(r.value, 5);
    cancel();
  }
  {
    SCOPED_TRACE("the context ends");
    auto [ctx, cancel] = CancellableChild(Root());
    OneSlotQueue<int> q;
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    auto r = WaitEither(*ctx, q);
    canceller.join();
    EXPECT_EQ(r.source, Source::kContext);
  }
}

TEST(WaitEitherTest, BothReadyChoosesEachSide) {
  auto [ctx, cancel] = CancellableChild(Root());
  cancel();
  int queueWins = 0;
  int contextWins = 0;
  // A fair coin gives one side all 200 rounds with a chance of 2 in 2^200, so the two checks after
  // the loop do not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    OneSlotQueue<int> q;
    q.TryPut(i);
    auto r = WaitEither(*ctx, q);
    if (r.source == Source::kQueue) {
      ++queueWins;
      EXPECT_EQ(r.value, i);
      EXPECT_FALSE(q.Full());
    } else {
      ++contextWins;
      EXPECT_EQ(q.TryTake(), i);  // a context win leaves the value in its slot
    }
  }
  EXPECT_GT(queueWins, 0);
  EXPECT_GT(contextWins, 0);
}

TEST(WaitEitherTest, OneValueGoesToOneOfTwoWaiters) {
  auto [ctx, cancel] = CancellableChild(Root());
  OneSlotQueue<int> q;
  std::atomic<int> gotValue{0};
  std::atomic<int> gotContext{0};
  // The init-capture gives the structured binding ctx a plain reference, since C++17 lambdas
  // cannot capture such a binding itself.
  auto waiter = [&, &ctx = ctx] {
    auto r = WaitEither(*ctx, q);
    ++(r.source == Source::kQueue ? gotValue : gotContext);
  };
  std::thread a(waiter);
  std::thread b(waiter);
  std::this_thread::sleep_for(20ms);
  // The put wakes the waiters already registered; one takes the value, the other finds the slot
  // empty and the context live, and sleeps again.
  q.TryPut(1);
  const auto giveUp = std::chrono::steady_clock::now() + 2s;
  // Cancelling before the value is taken would make both sources ready, and both waiters could
  // then choose the context.
  while (gotValue == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  cancel();
  a.join();
  b.join();
  EXPECT_EQ(gotValue, 1);
  EXPECT_EQ(gotContext, 1);
}

}  // namespace
}  // namespace lib::context
