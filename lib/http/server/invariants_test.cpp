// The invariants the server checks in builds with SERVICE_CHECKS, each broken on purpose: the
// check must stop the program, naming what broke. (The other tests run with the checks on in
// those builds, where every invariant must hold.)
#include <gtest/gtest.h>

#include <coroutine>
#include <thread>

#include "lib/check/check.h"
#include "lib/http/server/conn_host.h"
#include "lib/http/server/conn_phase.h"
#include "lib/http/server/loop/scripted_loop.h"
#include "lib/http/server/scripted_conns.h"

namespace lib::http {
namespace {

class OkHandler : public RequestHandler {
 public:
  void Serve(ResponseWriter& w, const Request&) override { w.Write("ok\n"); }
};

void noWake(void*, Io) {}

class InvariantsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!check::kOn) GTEST_SKIP() << "built without SERVICE_CHECKS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(InvariantsDeathTest, AConnectionIsTouchedOnItsLoopsThreadOnly) {
  EXPECT_DEATH(
      {
        OkHandler handler;
        ScriptedConns conns(handler);
        conns.loop().RunPass();  // this thread runs the loop
        std::thread([&] { conns.Accept(); }).join();
      },
      "on their loop's thread");
}

TEST_F(InvariantsDeathTest, ALoopRunsItsPassesOnOneThread) {
  EXPECT_DEATH(
      {
        ScriptedLoop loop;
        loop.RunPass();
        std::thread([&] { loop.RunPass(); }).join();
      },
      "passes on one thread");
}

TEST_F(InvariantsDeathTest, AConnectionsPhasesFollowTheTable) {
  // The way of a kept connection is allowed...
  for (const auto& [from, to] : {std::pair{ConnPhase::kReadHead, ConnPhase::kHandle},
                                 {ConnPhase::kHandle, ConnPhase::kWriteReply},
                                 {ConnPhase::kWriteReply, ConnPhase::kIdle},
                                 {ConnPhase::kIdle, ConnPhase::kParked},
                                 {ConnPhase::kParked, ConnPhase::kReadHead}}) {
    EXPECT_TRUE(PhaseMayFollow(from, to));
  }
  // ...and nothing follows the close.
  EXPECT_DEATH(CheckPhaseFollows(ConnPhase::kClosed, ConnPhase::kReadHead),
               "phase follows one it may follow");
  EXPECT_DEATH(CheckPhaseFollows(ConnPhase::kLinger, ConnPhase::kIdle),
               "phase follows one it may follow");
}

TEST_F(InvariantsDeathTest, ASocketHasOneWaitAtATime) {
  EXPECT_DEATH(
      {
        ScriptedLoop loop;
        Loop::Socket socket(loop, loop.NewSocket());
        if (!socket.Register().Ok()) return;
        socket.WaitThen(WaitFor::kInput, &noWake, nullptr);
        socket.WaitThen(WaitFor::kRoom, &noWake, nullptr);
      },
      "one wait at a time");
}

// A wait's task resumed twice: the second time it has no task to resume.
void resumeTwice() {
  ScriptedLoop loop;
  Loop::Socket socket(loop, loop.NewSocket());
  SocketWait<Loop::Socket> wait{socket, WaitFor::kInput};
  wait.task = std::noop_coroutine();
  SocketWait<Loop::Socket>::resume(&wait, Io::kDone);
  SocketWait<Loop::Socket>::resume(&wait, Io::kDone);
}

TEST_F(InvariantsDeathTest, AWaitingTaskIsResumedOnce) {
  EXPECT_DEATH(resumeTwice(), "resumed once");
}

TEST_F(InvariantsDeathTest, TheStopShutsAConnectionOnce) {
  EXPECT_DEATH(
      {
        ScriptedLoop loop;
        ConnRecord record(loop.NewSocket());
        record.ShutByStop(loop);
        record.ShutByStop(loop);
      },
      "shuts a connection once");
}

}  // namespace
}  // namespace lib::http
