#include "lib/http/server/loop/deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::http {
namespace {

using std::chrono::milliseconds;

struct Recorder : Deadlines::Entry {
  std::string name;
  std::vector<std::string>* fired = nullptr;
  void OnDeadline(Deadlines::Kind) override { fired->push_back(name); }
};

TEST(DeadlinesTest, FireInTimeOrderAcrossKindsOnceEachAndNotOnceCleared) {
  Deadlines deadlines;
  std::vector<std::string> fired;
  Recorder a, b, c, d, e;
  for (auto [r, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}, {&e, "e"}}) {
    r->name = name;
    r->fired = &fired;
  }
  using K = Deadlines::Kind;
  const auto now = Deadlines::Clock::now();
  deadlines.Set(a, K::kHead, now + milliseconds(60));
  deadlines.Set(b, K::kIdle, now + milliseconds(20));  // earlier than all before
  deadlines.Set(c, K::kHead, now + milliseconds(40));  // before the end of its list
  deadlines.Set(d, K::kStall, now + milliseconds(10));
  deadlines.Clear(d);
  deadlines.Set(e, K::kHead, now + milliseconds(5));
  deadlines.Set(e, K::kIdle, now + milliseconds(80));  // moved: fires once, late
  // Time passes as a loop sees it: each pass fires what is due and learns the next time.
  EXPECT_EQ(deadlines.Earliest(), now + milliseconds(5));
  for (int i = 0; i < 10 && deadlines.Earliest() != Deadlines::Clock::time_point::max(); ++i)
    deadlines.ExpireDue(deadlines.Earliest());
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a", "e"}));
  EXPECT_EQ(deadlines.Earliest(), Deadlines::Clock::time_point::max());
}

}  // namespace
}  // namespace lib::http
