#include "lib/json/scratch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/encoder.h"

namespace lib::json {
namespace {

TEST(ScratchTest, HandsBackAndReusesTheSameBuffer) {
  const char* data = nullptr;
  std::size_t capacity = 0;
  {
    Scratch s;
    s.buffer().assign(1000, 'x');
    data = s.buffer().data();
    capacity = s.buffer().capacity();
  }
  Scratch again;
  EXPECT_TRUE(again.buffer().empty());
  EXPECT_EQ(again.buffer().data(), data);
  EXPECT_EQ(again.buffer().capacity(), capacity);
}

TEST(ScratchTest, NestedScratchesGetDistinctBuffers) {
  Scratch outer;
  outer.buffer() = "outer";
  {
    Scratch inner;
    EXPECT_NE(&inner.buffer(), &outer.buffer());
    EXPECT_TRUE(inner.buffer().empty());
    inner.buffer() = "inner";
    EXPECT_EQ(outer.buffer(), "outer");
  }
  Scratch third;
  EXPECT_NE(&third.buffer(), &outer.buffer());
  EXPECT_TRUE(third.buffer().empty());
}

TEST(ScratchTest, OversizedBufferIsNotKept) {
  {
    Scratch s;
    s.buffer().assign(kMaxPooledScratchBytes + 1, 'x');
  }
  // Both the thread's own slot and the shared pool are drained here, so whichever buffer
  // comes back must be a small one.
  Scratch a;
  Scratch b;
  Scratch c;
  EXPECT_LE(a.buffer().capacity(), kMaxPooledScratchBytes);
  EXPECT_LE(b.buffer().capacity(), kMaxPooledScratchBytes);
  EXPECT_LE(c.buffer().capacity(), kMaxPooledScratchBytes);
}

// Many threads take, fill and hand back buffers, nested so the shared pool is used too. No
// buffer may be held by two Scratches at once, and none may come back with old content.
TEST(ScratchTest, ConcurrentUseIsSafe) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::mutex liveMutex;
  std::set<const std::string*> live;
  std::vector<std::string> failures(kThreads);

  const auto take = [&](const std::string* b) {
    std::lock_guard lock(liveMutex);
    return live.insert(b).second;
  };
  const auto give = [&](const std::string* b) {
    std::lock_guard lock(liveMutex);
    live.erase(b);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string value = "thread " + std::to_string(t);
      const Member members[] = {{"status", value}};
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        Scratch outer;
        Scratch inner;
        if (!take(&outer.buffer()) || !take(&inner.buffer())) {
          failures[t] = "a buffer was handed out twice";
        } else if (!outer.buffer().empty() || !inner.buffer().empty()) {
          failures[t] = "a buffer came back with content";
        }
        AppendObject(outer.buffer(), members);
        inner.buffer() = value;
        std::this_thread::yield();
        if (outer.buffer() != "{\"status\":\"" + value + "\"}" || inner.buffer() != value) {
          failures[t] = "a buffer changed under its holder";
        }
        give(&inner.buffer());
        give(&outer.buffer());
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace lib::json
