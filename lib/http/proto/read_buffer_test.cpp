#include "lib/http/proto/read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/http/proto/limits.h"

namespace lib::http {
namespace {

// Reads up to n bytes of filler into the buffer, at most `piece` per read; returns the bytes
// read. Fails the test on a read that is asked for nothing before the budget is spent.
std::size_t readHead(ReadBuffer& rb, std::size_t n, std::size_t piece, char fill = 'h') {
  std::size_t total = 0;
  while (total < n && !rb.BudgetSpent()) {
    const std::span<char> room = rb.Room();
    if (room.empty()) {
      if (!rb.BudgetSpent()) ADD_FAILURE() << "a read asked for nothing after " << total;
      break;
    }
    const std::size_t got = std::min({room.size(), piece, n - total});
    std::memset(room.data(), fill, got);
    rb.Filled(got);
    total += got;
  }
  return total;
}

// Leaves `carry` bytes of the next head behind a first head of `first` bytes, as pipelining
// does, with the first head consumed so the carried bytes start further in.
void carryOver(ReadBuffer& rb, std::size_t first, std::size_t carry, std::size_t budget) {
  rb.StartHead(budget);
  ASSERT_EQ(readHead(rb, first + carry, 1 << 20), first + carry);
  rb.EndHead();
  rb.Consume(first);
}

TEST(ReadBufferTest, AHeadThatNeverEndsSpendsExactlyItsBudgetWhateverWasCarriedOver) {
  struct Row {
    std::size_t first;  // the head before, already served
    std::size_t carry;  // bytes of the next head that came with it
    std::size_t piece;  // most bytes a read returns
  } rows[] = {
      {0, 0, 1 << 20},       {100, 1, 1 << 20},     {9000, 4095, 1 << 20},
      {9000, 4096, 1000},    {9000, 4097, 1 << 20}, {9000, 6000, 4096},
      {9000, 8192, 1 << 20}, {0, 8192, 1500},       {60000, 60000, 1 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("first " + std::to_string(row.first) + ", carry " + std::to_string(row.carry) +
                 ", reads of " + std::to_string(row.piece));
    ReadBuffer rb(kConnBufferBytes);
    carryOver(rb, row.first, row.carry, kHeadBudgetBytes);
    rb.StartHead(kHeadBudgetBytes);
    EXPECT_EQ(readHead(rb, 2 * kHeadBudgetBytes, row.piece, 'n'), kHeadBudgetBytes);
    EXPECT_TRUE(rb.BudgetSpent());
    EXPECT_TRUE(rb.Room().empty());
    EXPECT_EQ(rb.UnreadSize(), row.carry + kHeadBudgetBytes);
    EXPECT_LE(rb.capacity(), std::max(kConnBufferBytes, row.first + row.carry + kHeadBudgetBytes));
  }
}

TEST(ReadBufferTest, CarriedBytesSurviveCompactionAndGrowth) {
  ReadBuffer rb(16);
  rb.StartHead(1000);
  const std::string first = "0123456789abcdefghij";  // grows the buffer to 32
  for (char c : first) {
    std::span<char> room = rb.Room();
    ASSERT_FALSE(room.empty());
    room[0] = c;
    rb.Filled(1);
  }
  rb.EndHead();
  rb.Consume(15);  // "fghij" carried over, 15 bytes in
  rb.StartHead(1000);
  std::string more(100, 'x');
  for (std::size_t i = 0; i < more.size();) {
    std::span<char> room = rb.Room();
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min(room.size(), more.size() - i);
    std::memcpy(room.data(), more.data() + i, n);
    rb.Filled(n);
    i += n;
  }
  const std::span<char> unread = rb.Unread();
  EXPECT_EQ(std::string(unread.data(), unread.size()), "fghij" + more);
}

TEST(ReadBufferTest, OutsideAHeadTheBufferDoesNotGrow) {
  ReadBuffer rb(16);
  ASSERT_EQ(rb.Room().size(), 16u);
  rb.Filled(16);
  EXPECT_TRUE(rb.Room().empty());
  EXPECT_EQ(rb.capacity(), 16u);
  rb.Consume(4);
  EXPECT_EQ(rb.Room().size(), 4u);  // compacted
}

TEST(ReadBufferTest, ShrinkGivesGrowthBackOnceTheUnreadBytesFit) {
  ReadBuffer rb(kConnBufferBytes);
  rb.StartHead(kHeadBudgetBytes);
  readHead(rb, 600'000, 1 << 20);
  rb.EndHead();
  ASSERT_GE(rb.capacity(), 600'000u);

  rb.Consume(600'000 - kConnBufferBytes - 1);
  rb.Shrink();  // one byte too many to fit
  EXPECT_GE(rb.capacity(), 600'000u);

  rb.Consume(1);
  rb.Shrink();
  EXPECT_EQ(rb.capacity(), kConnBufferBytes);
  EXPECT_EQ(rb.UnreadSize(), kConnBufferBytes);
  EXPECT_EQ(rb.Unread()[0], 'h');
}

// Reads text into the buffer in one read.
void fill(ReadBuffer& rb, std::string_view text) {
  const std::span<char> room = rb.Room();
  ASSERT_GE(room.size(), text.size());
  std::memcpy(room.data(), text.data(), text.size());
  rb.Filled(text.size());
}

std::string poison(std::size_t n) {
  return std::string(n, static_cast<char>(kPoisonByte));
}

// A view into consumed bytes stays good until the next read may begin. From then on, in builds
// with checks, the bytes the buffer handed out again read the poison pattern, wherever they
// lie: what a stale view sees is never what came next.
TEST(ReadBufferTest, GivenUpBytesArePoisonedBeforeTheyAreHandedOutAgain) {
  if (!kPoisonGivenUpBytes) GTEST_SKIP() << "built without SERVICE_CHECKS";
  struct Row {
    const char* name;
    std::size_t consumed;    // of the 16 bytes read
    bool clear;              // dropped as for the next connection instead
    std::string staleWants;  // what the view of the first 10 bytes reads after the next Room
  } rows[] = {
      // Emptied: the buffer starts again at the front, so the whole view is handed out again.
      {"consumed whole", 16, false, poison(10)},
      // Full: the unread bytes move to the front over the consumed ones, the rest is poison.
      {"consumed in part, then moved", 12, false, "mnop" + poison(6)},
      {"cleared", 0, true, poison(10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadBuffer rb(16);
    fill(rb, "abcdefghijklmnop");
    const std::span<char> view = rb.Unread().first(10);
    if (row.clear) {
      rb.Clear();
    } else {
      rb.Consume(row.consumed);
    }
    EXPECT_EQ(std::string(view.data(), view.size()), "abcdefghij") << "good until the next read";
    rb.Room();
    EXPECT_EQ(std::string(view.data(), view.size()), row.staleWants);
  }
}

#ifdef SERVICE_ADDRESS_SANITIZER
// Under AddressSanitizer a stale view past what the next read brought is not read at all.
TEST(ReadBufferDeathTest, AStaleViewPastTheNextReadStopsTheProgram) {
  if (!kPoisonGivenUpBytes) GTEST_SKIP() << "built without SERVICE_CHECKS";
  ReadBuffer rb(64);
  fill(rb, "POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  const std::span<char> connection = rb.Unread().subspan(17, 10);
  rb.Consume(rb.UnreadSize());
  fill(rb, "late body");
  EXPECT_DEATH(
      {
        const std::string stale(connection.data(), connection.size());
        std::printf("%s\n", stale.c_str());
      },
      "use-after-poison");
}
#endif

// A budget of a fixed number of bytes, as several buffers share it.
class CountingBudget final : public GrowthBudget {
 public:
  explicit CountingBudget(std::size_t limit) : limit_(limit) {}
  bool Take(std::size_t bytes) override {
    if (used > limit_ || bytes > limit_ - used) return false;
    used += bytes;
    return true;
  }
  void Give(std::size_t bytes) noexcept override { used -= bytes; }
  std::size_t used = 0;

 private:
  std::size_t limit_;
};

TEST(ReadBufferTest, GrowthStaysWithinASharedBudgetAndGoesBackToIt) {
  CountingBudget budget(300'000);
  {
    ReadBuffer first(kConnBufferBytes, &budget);
    ReadBuffer second(kConnBufferBytes, &budget);
    first.StartHead(kHeadBudgetBytes);
    EXPECT_EQ(readHead(first, 200'000, 1 << 20), 200'000u);
    EXPECT_FALSE(first.BudgetSpent());
    EXPECT_EQ(budget.used, first.capacity() - kConnBufferBytes);

    // The second cannot grow as far: its head stops where the room ran out, as a head whose
    // byte budget is spent does.
    second.StartHead(kHeadBudgetBytes);
    const std::size_t got = readHead(second, 200'000, 1 << 20);
    EXPECT_LT(got, 200'000u);
    EXPECT_TRUE(second.BudgetSpent());
    EXPECT_TRUE(second.growthRefused());
    EXPECT_TRUE(second.Room().empty());
    EXPECT_LE(budget.used, 300'000u);

    // A shrink gives the first's growth back, and the next head of the second may grow.
    first.EndHead();
    first.Consume(first.UnreadSize());
    first.Shrink();
    EXPECT_EQ(budget.used, second.capacity() - kConnBufferBytes);
    second.EndHead();
    second.StartHead(kHeadBudgetBytes);
    EXPECT_FALSE(second.BudgetSpent());
    EXPECT_FALSE(second.Room().empty());
  }
  // Buffers that go give back what they held.
  EXPECT_EQ(budget.used, 0u);
}

// A head past the limit grows its buffer in steps that never shrink: the step after the last
// doubling goes to the whole budget, rather than copying a mebibyte again for the 4 KiB left.
TEST(ReadBufferTest, AHeadPastTheLimitGrowsInStepsThatNeverShrink) {
  struct StepBudget final : GrowthBudget {
    std::vector<std::size_t> steps;
    bool Take(std::size_t bytes) override {
      steps.push_back(bytes);
      return true;
    }
    void Give(std::size_t) noexcept override {}
  } budget;
  ReadBuffer rb(kConnBufferBytes, &budget);
  rb.StartHead(kHeadBudgetBytes);
  EXPECT_EQ(readHead(rb, kHeadBudgetBytes + 1, 1 << 20), kHeadBudgetBytes);
  EXPECT_EQ(rb.capacity(), kHeadBudgetBytes);
  ASSERT_FALSE(budget.steps.empty());
  for (std::size_t i = 1; i < budget.steps.size(); ++i)
    EXPECT_GE(budget.steps[i], budget.steps[i - 1]) << "step " << i;
}

}  // namespace
}  // namespace lib::http
