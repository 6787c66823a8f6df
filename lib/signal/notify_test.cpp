/*
 * Sends real signals to the test process and checks both ends of a registration: the context it
 * cancels and the action the operating system holds for the signal. A raised signal runs the
 * handler, goes through the delivery thread into each registration's slot and reaches the watcher
 * that cancels the context, so the tests wait with a deadline instead of checking at once.
 * Handlers and want counts are shared by the whole process, so each test has to run its stops
 * before the next one starts. Cases in which the signal must kill run in a child process.
 */
#include "lib/signal/notify.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace lib::signal {
namespace {

using namespace std::chrono_literals;
using context::Root;

// Generous bound for a delivery that should happen at once on a loaded machine.
constexpr auto kPatience = 2s;
// How long a context that must stay live is watched.
constexpr auto kQuietSpell = 50ms;

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + kPatience;
}

// Passing a null new action makes sigaction only report the current one. The flag is checked too
// because sa_handler is meaningful only when SA_SIGINFO is not set.
bool isDefault(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0;
}

// Unlike raise, which targets the calling thread, kill addresses the process, so the handler may
// run on another thread that does not block the signal.
void sendToProcess(int sig) {
  ASSERT_EQ(::kill(::getpid(), sig), 0);
}

// Every test releases what it registered, so both signals have their default action after it.
class NotifyTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test body. Registration does not release itself,
  // so a missing stop shows up here.
  void TearDown() override {
    EXPECT_TRUE(isDefault(SIGINT));
    EXPECT_TRUE(isDefault(SIGTERM));
  }
};

TEST_F(NotifyTest, EachStopSignalCancelsTheContext) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
    EXPECT_FALSE(isDefault(SIGINT));
    EXPECT_FALSE(isDefault(SIGTERM));
    EXPECT_FALSE(r.ctx->WaitUntil(std::chrono::steady_clock::now() + kQuietSpell));
    sendToProcess(sig);
    ASSERT_TRUE(r.ctx->WaitUntil(soon()));
    EXPECT_EQ(r.ctx->Error(), "context canceled");
    r.stop();
    EXPECT_TRUE(isDefault(sig));
  }
}

TEST_F(NotifyTest, StopCancelsAndGivesTheSignalsBack) {
  Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
  EXPECT_FALSE(r.ctx->Done());
  r.stop();
  EXPECT_EQ(r.ctx->Error(), "context canceled");
  EXPECT_TRUE(isDefault(SIGINT));
  EXPECT_TRUE(isDefault(SIGTERM));
  // A repeated stop from the thread that did the release returns at once and leaves the error as
  // it was.
  r.stop();
  EXPECT_EQ(r.ctx->Error(), "context canceled");
}

TEST_F(NotifyTest, TwoRegistrationsBothGetTheSignalAndShareTheHandler) {
  Registration a = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
  // SIGTERM's want count goes from 1 to 2 here without a second CatchSignal, which would save our
  // own handler as the action to restore. b.stop takes it back to 1 and a.stop to 0, and only then
  // is the old action put back.
  Registration b = RegisterStopSignals(Root(), {kTerminate});
  ::raise(SIGTERM);
  ASSERT_TRUE(a.ctx->WaitUntil(soon()));
  ASSERT_TRUE(b.ctx->WaitUntil(soon()));
  b.stop();
  EXPECT_FALSE(isDefault(SIGTERM));  // a still wants it
  a.stop();
}

TEST_F(NotifyTest, RepeatedSignalsDuringTheStopPhaseAreAbsorbed) {
  Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
  ::raise(SIGINT);
  ASSERT_TRUE(r.ctx->WaitUntil(soon()));
  // Each of these would end the process if it were not caught.
  for (int i = 0; i < 3; ++i)
    ::raise(SIGINT);
  for (int i = 0; i < 2; ++i)
    sendToProcess(SIGTERM);
  // The watcher ended with the first signal, so one later signal stays in the slot and the others
  // are dropped. The pause lets them pass through delivery while the registration is still in
  // place.
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_FALSE(isDefault(SIGINT));
  EXPECT_EQ(r.ctx->Error(), "context canceled");
  r.stop();
}

TEST_F(NotifyTest, SignalsCaughtBeforeStopDoNotReachALaterRegistration) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Registration first = RegisterStopSignals(Root(), {kInterrupt});
    ::raise(SIGINT);
    ASSERT_TRUE(first.ctx->WaitUntil(soon()));
    ::raise(SIGINT);  // absorbed; stop must see it through delivery before returning
    // raise has run the handler before it returns, so both marks are counted by now. Stop waits
    // until the delivered count reaches them; otherwise a flag still pending could be handed to
    // the registration made next.
    first.stop();
    Registration later = RegisterStopSignals(Root(), {kInterrupt});
    EXPECT_FALSE(later.ctx->WaitUntil(std::chrono::steady_clock::now() + 5ms));
    later.stop();
  }
}

TEST_F(NotifyTest, EachNewRegistrationGetsItsOwnSignal) {
  // Keeps the want count at 1 or more, so the handler stays installed through all rounds. Its slot
  // fills up after the first signals, which must not keep later ones from r.
  Registration holder = RegisterStopSignals(Root(), {kInterrupt});
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Registration r = RegisterStopSignals(Root(), {kInterrupt});
    ::raise(SIGINT);
    ASSERT_TRUE(r.ctx->WaitUntil(soon()));
    r.stop();
    EXPECT_FALSE(isDefault(SIGINT));
  }
  EXPECT_TRUE(holder.ctx->WaitUntil(soon()));
  holder.stop();
}

TEST_F(NotifyTest, ParentEndPassesThroughAndStopStillReleases) {
  auto [parent, cancelParent] = context::ExpiringChild(Root(), 0s);
  // The parent has already expired, so the registration is entered but no watcher thread is
  // started, and stop has nothing to join.
  Registration r = RegisterStopSignals(parent, {kInterrupt, kTerminate});
  EXPECT_EQ(r.ctx->Error(), "context deadline exceeded");
  EXPECT_FALSE(isDefault(SIGINT));  // registered all the same, until stop
  ::raise(SIGINT);
  r.stop();
  cancelParent();
}

TEST_F(NotifyTest, StopFromTheContextsOwnCallback) {
  {
    SCOPED_TRACE("callback runs on the watcher after a signal");
    Registration r = RegisterStopSignals(Root(), {kInterrupt});
    r.ctx->OnDone([stop = r.stop] { stop(); });
    ::raise(SIGINT);
    ASSERT_TRUE(r.ctx->WaitUntil(soon()));
    // Whichever thread enters the release first does the work. If that is the watcher, it skips
    // joining itself and this call waits for it; if it is this thread, the callback's stop returns
    // at once and the watcher is joined here.
    r.stop();  // waits for the watcher's own release to finish
    EXPECT_TRUE(isDefault(SIGINT));
  }
  {
    SCOPED_TRACE("callback runs inside stop itself");
    Registration r = RegisterStopSignals(Root(), {kInterrupt});
    r.ctx->OnDone([stop = r.stop] { stop(); });
    // The nested stop comes from the releasing thread itself and must return at once, since
    // waiting for the release to finish would deadlock.
    r.stop();
    EXPECT_TRUE(isDefault(SIGINT));
  }
}

TEST_F(NotifyTest, NumbersThatCannotBeCaughtAreLeftAlone) {
  // 0, -1 and 65 are dropped by the range check before they reach the bitset. SIGKILL is in range,
  // but sigaction refuses it, so only its want is cleared and the interrupt is still caught.
  Registration r = RegisterStopSignals(Root(), {0, -1, 65, SIGKILL, kInterrupt});
  EXPECT_FALSE(isDefault(SIGINT));
  ::raise(SIGINT);
  ASSERT_TRUE(r.ctx->WaitUntil(soon()));
  r.stop();
}

TEST_F(NotifyTest, StopRestoresTheActionFoundAtRegistration) {
  // A process started with the interrupt ignored keeps it ignored once it stops listening.
  ASSERT_NE(std::signal(SIGINT, SIG_IGN), SIG_ERR);
  Registration r = RegisterStopSignals(Root(), {kInterrupt});
  ::raise(SIGINT);
  ASSERT_TRUE(r.ctx->WaitUntil(soon()));
  r.stop();
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // Stop has rightly left the signal ignored, but TearDown expects the default action.
  std::signal(SIGINT, SIG_DFL);
}

// The child runs in a fresh process, so "before any registration" holds there.
class NotifyDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, whereas a plain fork would copy
  // the state left by earlier tests without their delivery thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NotifyDeathTest, SignalBeforeAnyRegistrationHasTheDefaultAction) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(::raise(sig), ::testing::KilledBySignal(sig), "");
  }
}

TEST_F(NotifyDeathTest, SignalAfterStopHasTheDefaultAction) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
          r.stop();
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

TEST_F(NotifyDeathTest, SignalNotWantedKeepsTheDefaultAction) {
  // Only SIGTERM gets a handler, so SIGINT kills the child, which therefore needs no stop.
  EXPECT_EXIT(
      {
        Registration r = RegisterStopSignals(Root(), {kTerminate});
        ::raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace lib::signal
