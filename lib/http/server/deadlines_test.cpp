#include "lib/http/server/deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lib::http {
namespace {

using std::chrono::milliseconds;

struct Recorder : Deadlines::Entry {
  std::string name;
  std::vector<std::string>* fired = nullptr;
  void OnDeadline(Deadlines::Kind) override { fired->push_back(name); }
};

// An alarm that records where it is set; the test makes it go off.
struct ManualAlarm : Deadlines::Alarm {
  Deadlines::Clock::time_point at = Deadlines::Clock::time_point::max();
  void ArmFor(Deadlines::Clock::time_point t) override { at = t; }
};

TEST(DeadlinesTest, FireInTimeOrderAcrossKindsOnceEachAndNotOnceCleared) {
  ManualAlarm alarm;
  Deadlines deadlines(&alarm);
  std::vector<std::string> fired;
  Recorder a, b, c, d, e;
  for (auto [r, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}, {&e, "e"}}) {
    r->name = name;
    r->fired = &fired;
  }
  using K = Deadlines::Kind;
  const auto now = Deadlines::Clock::now();
  deadlines.Set(a, K::kHead, now + milliseconds(60));
  deadlines.Set(b, K::kIdle, now + milliseconds(20));  // earlier than the armed timer
  deadlines.Set(c, K::kHead, now + milliseconds(40));  // before the end of its list
  deadlines.Set(d, K::kStall, now + milliseconds(10));
  deadlines.Clear(d);
  deadlines.Set(e, K::kHead, now + milliseconds(5));
  deadlines.Set(e, K::kIdle, now + milliseconds(80));  // moved: fires once, late
  // The alarm goes off when it is set for, until nothing is left.
  for (int i = 0; i < 10 && alarm.at != Deadlines::Clock::time_point::max(); ++i) {
    const auto at = std::exchange(alarm.at, Deadlines::Clock::time_point::max());
    deadlines.OnAlarm(at);
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a", "e"}));
  EXPECT_EQ(deadlines.Earliest(), Deadlines::Clock::time_point::max());
}

}  // namespace
}  // namespace lib::http
