/*
 * Runs DecideConsoleEvent over a table of event codes and wanted flags and compares its answer
 * with one of three expected decisions. The codes fall into two groups that each look at one flag:
 * 0 and 1 at the interrupt flag, 2, 5 and 6 at the termination flag. The remaining codes in the
 * table are passed on even with both flags set.
 */
#include "lib/signal/console_events.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "lib/signal/signal_numbers.h"

namespace lib::signal {
namespace {

struct Row {
  const char* name;
  std::uint32_t code;
  bool interruptWanted;
  bool terminateWanted;
  ConsoleDecision want;
};

constexpr ConsoleDecision kNotHandled{false, 0, false};
constexpr ConsoleDecision kInterruptAndReturn{true, kInterrupt, false};
// Blocking goes with termination alone: were the handler to return for such an event, the system
// would end the process before the stop sequence could.
constexpr ConsoleDecision kTerminateAndBlock{true, kTerminate, true};

TEST(ConsoleEventsTest, MapsEachEventByWhatIsWanted) {
  const Row rows[] = {
      {"ctrl-c wanted", 0, true, true, kInterruptAndReturn},
      {"ctrl-break wanted", 1, true, true, kInterruptAndReturn},
      {"ctrl-c, only interrupt wanted", 0, true, false, kInterruptAndReturn},
      {"ctrl-c, only termination wanted", 0, false, true, kNotHandled},
      {"ctrl-break, nothing wanted", 1, false, false, kNotHandled},
      {"close wanted", 2, true, true, kTerminateAndBlock},
      {"logoff wanted", 5, true, true, kTerminateAndBlock},
      {"shutdown wanted", 6, true, true, kTerminateAndBlock},
      {"close, only termination wanted", 2, false, true, kTerminateAndBlock},
      {"close, only interrupt wanted", 2, true, false, kNotHandled},
      {"logoff, nothing wanted", 5, false, false, kNotHandled},
      {"shutdown, only interrupt wanted", 6, true, false, kNotHandled},
      {"code 3", 3, true, true, kNotHandled},
      {"code 4", 4, true, true, kNotHandled},
      {"code 7", 7, true, true, kNotHandled},
      {"code 8", 8, true, true, kNotHandled},
      {"largest code", 0xFFFFFFFFu, true, true, kNotHandled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ConsoleDecision got =
        DecideConsoleEvent(row.code, row.interruptWanted, row.terminateWanted);
    EXPECT_EQ(got.handled, row.want.handled);
    EXPECT_EQ(got.signal, row.want.signal);
    EXPECT_EQ(got.blockForever, row.want.blockForever);
  }
}

}  // namespace
}  // namespace lib::signal
