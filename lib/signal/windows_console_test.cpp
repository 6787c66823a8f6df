/*
 * Calls the console control handler directly, as the operating system would, so that its return
 * value can be checked and the test process survives. Interrupt events must cancel the context and
 * return TRUE, termination events must cancel it and never return, and events no live registration
 * wants must return FALSE. The answer depends on the process-wide want counts, so each test stops
 * its registrations before the next begins.
 */
#include "lib/signal/windows_console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "lib/signal/console_events.h"
#include "lib/signal/notify.h"
#include "lib/signal/signal_numbers.h"

namespace lib::signal {
namespace {

using namespace std::chrono_literals;
using context::Root;
using detail::OnConsoleEvent;

// Generous bound for a delivery that should happen at once on a loaded machine.
constexpr auto kPatience = 2s;
// How long something that must not happen is watched for.
constexpr auto kQuietSpell = 100ms;

std::chrono::steady_clock::time_point in(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(WindowsConsoleTest, InterruptEventsStopTheRegistrationAndReturn) {
  for (std::uint32_t code : {kCtrlCEvent, kCtrlBreakEvent}) {
    SCOPED_TRACE(code);
    Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
    EXPECT_EQ(OnConsoleEvent(code), TRUE);
    ASSERT_TRUE(r.ctx->WaitUntil(in(kPatience)));
    EXPECT_EQ(r.ctx->Error(), "context canceled");
    r.stop();
  }
}

TEST(WindowsConsoleTest, TerminationEventsStopTheRegistrationAndNeverReturn) {
  for (std::uint32_t code : {kCtrlCloseEvent, kCtrlLogoffEvent, kCtrlShutdownEvent}) {
    SCOPED_TRACE(code);
    Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
    // Shared with the detached thread, which stays blocked in the handler and so outlives this
    // loop pass.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // As the operating system's own, the calling thread stays blocked until the process ends.
    std::thread([code, returned] {
      OnConsoleEvent(code);
      returned->store(true);
    }).detach();
    ASSERT_TRUE(r.ctx->WaitUntil(in(kPatience)));
    r.stop();
    // The finished context shows that the handler has already marked the signal, so the quiet
    // spell covers the time after that. Stop must not free the blocked thread either: the handler
    // decides once, on entry.
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_FALSE(returned->load()) << "the handler returned, which would end the process";
  }
}

TEST(WindowsConsoleTest, EventsThatNoRegistrationWantsArePassedOn) {
  {
    SCOPED_TRACE("nothing registered yet");
    // The close event is called on the test thread itself, so if it were taken as wanted, the test
    // would hang here instead of failing.
    for (std::uint32_t code : {kCtrlCEvent, kCtrlBreakEvent, kCtrlCloseEvent, 3u, 4u}) {
      EXPECT_EQ(OnConsoleEvent(code), FALSE) << code;
    }
  }
  {
    SCOPED_TRACE("only the termination wanted");
    Registration r = RegisterStopSignals(Root(), {kTerminate});
    EXPECT_EQ(OnConsoleEvent(kCtrlCEvent), FALSE);
    EXPECT_EQ(OnConsoleEvent(7u), FALSE);
    // An event that is passed on must not mark anything either, so the context stays live.
    EXPECT_FALSE(r.ctx->WaitUntil(in(kQuietSpell)));
    r.stop();
  }
  {
    SCOPED_TRACE("after the registration is released");
    Registration r = RegisterStopSignals(Root(), {kInterrupt, kTerminate});
    // Stop takes both want counts back to 0. The handler itself stays installed, and these counts
    // alone make it pass the events on.
    r.stop();
    EXPECT_EQ(OnConsoleEvent(kCtrlCEvent), FALSE);
    EXPECT_EQ(OnConsoleEvent(kCtrlCloseEvent), FALSE);
  }
}

}  // namespace
}  // namespace lib::signal
