#include "lib/context/context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lib::context {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "at once" on a loaded machine.
constexpr auto kPatience = 2s;

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + kPatience;
}

TEST(ContextTest, RootIsNeverDoneAndIsOneContext) {
  ContextPtr root = Root();
  EXPECT_FALSE(root->Done());
  EXPECT_EQ(root->Error(), "");
  EXPECT_FALSE(root->WaitUntil(std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(root, Root());
  bool ran = false;
  EXPECT_EQ(root->OnDone([&ran] { ran = true; }), 0u);
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelMakesDoneOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = CancellableChild(Root());
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(ctx->Error(), "");
  int runs = 0;
  ctx->OnDone([&runs] { ++runs; });
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Error(), kCanceledText);
  EXPECT_EQ(ctx->Error(), "context canceled");
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ctx->Error(), "context canceled");
  EXPECT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now()));
}

TEST(ContextTest, OnDoneAfterDoneRunsAtOnceOnTheCallingThread) {
  auto [ctx, cancel] = CancellableChild(Root());
  cancel();
  std::thread::id ranOn;
  EXPECT_EQ(ctx->OnDone([&ranOn] { ranOn = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = CancellableChild(Root());
  bool removedRan = false;
  bool keptRan = false;
  const auto removed = ctx->OnDone([&removedRan] { removedRan = true; });
  ctx->OnDone([&keptRan] { keptRan = true; });
  EXPECT_TRUE(ctx->RemoveOnDone(removed));
  EXPECT_FALSE(ctx->RemoveOnDone(removed));
  cancel();
  EXPECT_FALSE(removedRan);
  EXPECT_TRUE(keptRan);
}

TEST(ContextTest, CallbackMayCancelItsOwnContext) {
  // Callbacks run outside the lock, so re-entering the context must not deadlock.
  auto [ctx, cancel] = CancellableChild(Root());
  auto again = cancel;
  bool sawDone = false;
  ctx->OnDone([&, c = ctx.get()] {
    again();
    sawDone = c->Done();
    c->OnDone([] {});
  });
  cancel();
  EXPECT_TRUE(sawDone);
}

TEST(ContextTest, ParentEndsChildrenWithItsErrorButNotTheOtherWay) {
  auto [parent, cancelParent] = CancellableChild(Root());
  auto [child, cancelChild] = CancellableChild(parent);
  auto [grandchild, cancelGrandchild] = CancellableChild(child);
  auto [sibling, cancelSibling] = CancellableChild(parent);

  cancelSibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  cancelParent();
  EXPECT_EQ(child->Error(), "context canceled");
  EXPECT_EQ(grandchild->Error(), "context canceled");
  cancelChild();
  cancelGrandchild();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancelParent] = ExpiringChild(Root(), 0s);
  EXPECT_EQ(parent->Error(), "context deadline exceeded");
  auto [child, cancelChild] = CancellableChild(parent);
  EXPECT_EQ(child->Error(), "context deadline exceeded");
  auto [timed, cancelTimed] = ExpiringChild(parent, 1h);
  EXPECT_EQ(timed->Error(), "context deadline exceeded");
  cancelChild();
  cancelTimed();
  cancelParent();
  EXPECT_EQ(child->Error(), "context deadline exceeded");
}

TEST(ContextTest, TimeoutFiresWithDeadlineErrorAndEndsChildren) {
  auto [ctx, cancel] = ExpiringChild(Root(), 50ms);
  auto [child, cancelChild] = CancellableChild(ctx);
  EXPECT_FALSE(ctx->Done());
  std::atomic<bool> callbackRan{false};
  ctx->OnDone([&callbackRan] { callbackRan = true; });
  ASSERT_TRUE(ctx->WaitUntil(soon()));
  EXPECT_EQ(ctx->Error(), "context deadline exceeded");
  ASSERT_TRUE(child->WaitUntil(soon()));
  EXPECT_EQ(child->Error(), "context deadline exceeded");
  cancel();  // joins the timer thread, which ran the callbacks
  EXPECT_TRUE(callbackRan);
  EXPECT_EQ(ctx->Error(), "context deadline exceeded");
  cancelChild();
}

TEST(ContextTest, ParentCancelWakesTheChildTimer) {
  auto [parent, cancelParent] = CancellableChild(Root());
  auto [ctx, cancel] = ExpiringChild(parent, 1h);
  cancelParent();
  EXPECT_EQ(ctx->Error(), "context canceled");
  const auto started = std::chrono::steady_clock::now();
  cancel();  // joins the timer, which the parent's end already woke
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
}

TEST(ContextTest, LongestTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = ExpiringChild(Root(), std::chrono::steady_clock::duration::max());
  EXPECT_FALSE(ctx->WaitUntil(std::chrono::steady_clock::now() + 20ms));
  cancel();
  EXPECT_EQ(ctx->Error(), "context canceled");
}

TEST(ContextTest, CancelFromTheTimersOwnCallbackDoesNotJoinItself) {
  auto [ctx, cancel] = ExpiringChild(Root(), 10ms);
  std::atomic<bool> ran{false};
  ctx->OnDone([&ran, again = cancel] {
    again();
    ran = true;
  });
  ASSERT_TRUE(ctx->WaitUntil(soon()));
  cancel();  // returns only once the timer thread, and so the callback, has finished
  EXPECT_TRUE(ran);
  EXPECT_EQ(ctx->Error(), "context deadline exceeded");
}

TEST(ContextTest, WaitReleasesEveryWaiter) {
  auto [ctx, cancel] = CancellableChild(Root());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&released, c = ctx] {
      c->Wait();
      ++released;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released, 0);
  cancel();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(released, 4);
}

TEST(ContextTest, RacingEndsLeaveOneReasonAndRunCallbacksOnce) {
  // The parent's timer and the child's cancel race; whichever wins, the child ends once.
  for (int i = 0; i < 100; ++i) {
    auto [parent, cancelParent] = ExpiringChild(Root(), 200us);
    auto [ctx, cancel] = CancellableChild(parent);
    std::atomic<int> runs{0};
    ctx->OnDone([&runs] { ++runs; });
    std::this_thread::sleep_for(std::chrono::microseconds(i * 4));
    cancel();
    ASSERT_TRUE(ctx->WaitUntil(soon()));
    cancelParent();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(ctx->Error() == "context canceled" || ctx->Error() == "context deadline exceeded")
        << ctx->Error();
  }
}

}  // namespace
}  // namespace lib::context
