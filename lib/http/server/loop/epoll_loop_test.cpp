#include "lib/http/server/loop/epoll_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace lib::http {
namespace {

using std::chrono::milliseconds;

// A loop running on its own thread; steps run on that thread through Post.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.startup().Ok()) << loop_.startup().Text();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    if (socket_ == nullptr) ::close(fds_[0]);
    onLoop([this] { socket_.reset(); });
    loop_.Stop();
    thread_.join();
    ::close(fds_[1]);
  }

  template <class F>
  void onLoop(F f) {
    std::promise<void> done;
    loop_.Post([&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  // Starts a wait for input (or room) on the loop; the future has its error code.
  std::future<Io> waitForInput(WaitFor what = WaitFor::kInput) {
    auto* result = new std::promise<Io>;
    std::future<Io> f = result->get_future();
    onLoop([&] {
      socket_->WaitThen(
          what,
          [](void* p, Io outcome) {
            auto* promise = static_cast<std::promise<Io>*>(p);
            promise->set_value(outcome);
            delete promise;
          },
          result);
    });
    return f;
  }

  // The wait's result, or a failure when it does not end within a second.
  static Io ended(std::future<Io>& f) {
    if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      return Io::kTimedOut;
    }
    return f.get();
  }

  void send(const char* bytes) { ASSERT_GT(::write(fds_[1], bytes, std::strlen(bytes)), 0); }

  EpollLoop loop_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<Loop::Socket> socket_;
  std::thread thread_;
};

TEST_F(LoopTest, WaitEndsOnInputKeepsReadinessUntilAReadEmptiesTheSocketAndCanBeCancelled) {
  onLoop([this] {
    socket_ = std::make_unique<Loop::Socket>(loop_, fds_[0]);
    ASSERT_TRUE(socket_->Register().Ok());
  });
  std::future<Io> first = waitForInput();
  EXPECT_EQ(first.wait_for(milliseconds(100)), std::future_status::timeout);
  send("ab");
  EXPECT_EQ(ended(first), Io::kDone);

  // Nothing was read: the input that ended the first wait ends the next one at once.
  std::future<Io> second = waitForInput();
  EXPECT_EQ(ended(second), Io::kDone);

  // A read that takes less than its room empties the socket: the next wait needs new input.
  onLoop([this] {
    char room[16];
    const IoResult r = socket_->Receive(room);
    EXPECT_EQ(r.io, Io::kDone);
    EXPECT_EQ(r.bytes, 2u);
  });
  std::future<Io> third = waitForInput();
  EXPECT_EQ(third.wait_for(milliseconds(100)), std::future_status::timeout);
  send("c");
  EXPECT_EQ(ended(third), Io::kDone);

  onLoop([this] {
    char room[16];
    socket_->Receive(room);
  });
  std::future<Io> cancelled = waitForInput();
  onLoop([this] { socket_->Cancel(); });
  EXPECT_EQ(ended(cancelled), Io::kCancelled);
}

// Room is reported from the first wait for it on, and every time a write has filled the socket
// and the peer has read.
TEST_F(LoopTest, AWaitForRoomEndsOnceThePeerReadsEachTime) {
  onLoop([this] {
    socket_ = std::make_unique<Loop::Socket>(loop_, fds_[0]);
    ASSERT_TRUE(socket_->Register().Ok());
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    onLoop([this] {
      const std::string chunk(4096, 'x');
      while (socket_->Send(chunk).io == Io::kDone) {
      }
    });
    std::future<Io> room = waitForInput(WaitFor::kRoom);
    EXPECT_EQ(room.wait_for(milliseconds(100)), std::future_status::timeout);
    char sink[65536];
    while (::read(fds_[1], sink, sizeof sink) > 0) {
    }
    EXPECT_EQ(ended(room), Io::kDone);
  }
}

// The peer's end of input is kept apart from its bytes: a read that takes the bytes before it
// (and so finds the socket empty) must not make a later wait miss it.
TEST_F(LoopTest, EndOfInputEndsEveryLaterWaitWhateverWasReadBefore) {
  struct Row {
    const char* name;
    bool finWithTheBytes;  // else the end comes in an event of its own, after the bytes'
  } rows[] = {{"end of input in the bytes' event", true},
              {"end of input in an event of its own", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::write(pair[1], "abc", 3), 3);
    if (row.finWithTheBytes) ::shutdown(pair[1], SHUT_WR);
    onLoop([&] {
      socket_ = std::make_unique<Loop::Socket>(loop_, pair[0]);
      ASSERT_TRUE(socket_->Register().Ok());
    });
    if (!row.finWithTheBytes) {
      onLoop([] {});  // a pass that takes in the bytes' event
      ::shutdown(pair[1], SHUT_WR);
    }
    onLoop([] {});  // and one that takes in the end's
    onLoop([this] {
      char room[16];
      const IoResult r = socket_->Receive(room);
      EXPECT_EQ(r.io, Io::kDone);
      EXPECT_EQ(r.bytes, 3u);
    });
    std::future<Io> wait = waitForInput();
    EXPECT_EQ(ended(wait), Io::kDone);
    onLoop([this] {
      char room[16];
      EXPECT_EQ(socket_->Receive(room).io, Io::kEnded);
    });
    // The end stays known for every wait after it.
    std::future<Io> again = waitForInput();
    EXPECT_EQ(ended(again), Io::kDone);
    onLoop([this] { socket_.reset(); });
    ::close(pair[1]);
  }
}

TEST_F(LoopTest, ADroppedWaitIsNeverEnded) {
  int woken = 0;
  onLoop([&] {
    socket_ = std::make_unique<Loop::Socket>(loop_, fds_[0]);
    ASSERT_TRUE(socket_->Register().Ok());
    socket_->WaitThen(
        WaitFor::kInput, [](void* p, Io) { ++*static_cast<int*>(p); }, &woken);
  });
  onLoop([this] { socket_->DropWait(); });
  send("x");
  onLoop([] {});  // a pass of the loop after the input
  onLoop([] {});
  EXPECT_EQ(woken, 0);
}

struct Stamp : Deadlines::Entry {
  std::promise<std::thread::id> fired;
  void OnDeadline(Deadlines::Kind) override { fired.set_value(std::this_thread::get_id()); }
};

TEST_F(LoopTest, DeadlineEndsTheLoopsWaitOnItsThread) {
  Stamp stamp;
  std::future<std::thread::id> fired = stamp.fired.get_future();
  const auto start = Deadlines::Clock::now();
  onLoop([&] { loop_.deadlines().Set(stamp, Deadlines::Kind::kIdle, start + milliseconds(50)); });
  ASSERT_EQ(fired.wait_for(milliseconds(2000)), std::future_status::ready);
  EXPECT_EQ(fired.get(), thread_.get_id());
  EXPECT_GE(Deadlines::Clock::now() - start, milliseconds(50));
}

}  // namespace
}  // namespace lib::http
