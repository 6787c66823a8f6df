/*
 * Checks the logger's text as plain strings, through a pipe, and from outside a process that ends
 * itself. The string tests pass a fixed time and compare exact bytes, while the pipe tests match
 * the stamp by pattern because Log and Fatal read the real clock. Capture and the allocation test
 * redirect the process-wide output and put descriptor 2 back, so they must not overlap with other
 * logging in the same process. Calls that end the process run in a forked child, whose exit status
 * and output the parent then examines.
 */
#include "lib/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/logging/thread_guard.h"
#include "tests/support/alloc_counter.h"

namespace lib::logging {
namespace {

using namespace std::chrono_literals;

// Matches exactly 20 characters, the final space included; tests below cut the stamp off at that
// offset.
const char kStampPattern[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Takes calendar numbers and stores the offsets std::tm uses: 2024 becomes 124 and March becomes
// 2. The weekday and day of the year stay zero, as the timestamp does not use them.
std::tm MakeTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// Returns a string of its own, so a table row stays valid after the temporaries its operands
// viewed are gone.
std::string Line(std::string_view format, std::initializer_list<Arg> args = {}) {
  std::string out;
  AppendLine(out, MakeTime(2024, 3, 5, 7, 8, 9), format,
             std::span<const Arg>(args.begin(), args.size()));
  return out;
}

TEST(AppendLineTest, FormatsOperands) {
  const std::string text = "from std::string";
  const char* const nullText = nullptr;
  struct Case {
    const char* name;
    std::string line;
    // The text after the stamp; the loop puts the fixed stamp in front before comparing.
    std::string want;
  };
  const Case cases[] = {
      {"plain", Line("hello"), "hello\n"},
      {"string operand", Line("listening on %s", {":8080"}), "listening on :8080\n"},
      {"value operand", Line("shutdown: %v", {"context deadline exceeded"}),
       "shutdown: context deadline exceeded\n"},
      {"mixed kinds", Line("%v requests in %v", {42, 1500ms}), "42 requests in 1.5s\n"},
      {"string kinds", Line("%s|%s|%s", {text, std::string_view("view"), nullText}),
       "from std::string|view|(null)\n"},
      {"integer limits", Line("%v %v %v", {INT_MIN, ULLONG_MAX, LLONG_MIN}),
       "-2147483648 18446744073709551615 -9223372036854775808\n"},
      {"small integers", Line("%v %v", {static_cast<short>(-3), static_cast<unsigned char>(200)}),
       "-3 200\n"},
      {"escaped percent", Line("100%% done"), "100% done\n"},
      {"operand is not expanded again", Line("%s", {"%v %%"}), "%v %%\n"},
      {"missing operand", Line("%s and %v", {"a"}), "a and %!v(MISSING)\n"},
      {"surplus operands", Line("x", {"a", 7}), "x%!(EXTRA a, 7)\n"},
      {"percent at the end", Line("50%"), "50%!(NOVERB)\n"},
      {"empty message", Line(""), "\n"},
      {"inner line feed kept", Line("a\nb"), "a\nb\n"},
      {"ends with line feed", Line("done\n"), "done\n"},
      {"operand ends the line", Line("%s", {"x\n"}), "x\n"},
      {"two trailing line feeds kept", Line("done\n\n"), "done\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, "2024/03/05 07:08:09 " + c.want);
  }
}

TEST(AppendLineTest, Timestamp) {
  struct Case {
    std::tm t;
    const char* want;
  };
  // Year 5 is stored as -1895 and must come back zero-filled as 0005, while 12345 is wider than
  // the four-digit minimum and must not be cut.
  const Case cases[] = {
      {MakeTime(2024, 3, 5, 7, 8, 9), "2024/03/05 07:08:09 m\n"},
      {MakeTime(1999, 12, 31, 23, 59, 59), "1999/12/31 23:59:59 m\n"},
      {MakeTime(2000, 1, 1, 0, 0, 0), "2000/01/01 00:00:00 m\n"},
      {MakeTime(5, 1, 2, 3, 4, 5), "0005/01/02 03:04:05 m\n"},
      {MakeTime(12345, 6, 7, 8, 9, 10), "12345/06/07 08:09:10 m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendLine(out, c.t, "m", {});
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendLineTest, AppendsToWhatIsThere) {
  // AppendLine keeps what out already holds, which is why Log has to clear its reused buffer
  // first.
  std::string out = "before\n";
  AppendLine(out, MakeTime(2024, 3, 5, 7, 8, 9), "after", {});
  EXPECT_EQ(out, "before\n2024/03/05 07:08:09 after\n");
}

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The rows sit on both sides of each unit change, such as 999ns and 1us, and show that lower
  // units stay once a higher one appears, as in 2m0s. The last row's magnitude is one more than
  // the largest signed count, so it fails if the value is negated as a signed number.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {250us, "250µs"},
      {5ms, "5ms"},
      {10ms, "10ms"},
      {640ms, "640ms"},
      {100ms + 1ns, "100.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1us, "1.000001s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {61min + 5s, "1h1m5s"},
      {-1500ms, "-1.5s"},
      {-5ms, "-5ms"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ArgTest, DurationsOfAnyType) {
  struct Case {
    Arg arg;
    const char* want;
  };
  // 1500 picoseconds are 1.5ns, and the integer conversion truncates them to 1ns. Three million
  // hours are about 1.08e19ns, beyond the limit of about 9.22e18, so they print as the maximum. A
  // NaN has no nearest end and prints as zero.
  const Case cases[] = {
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::milliseconds(640), "640ms"},
      {std::chrono::microseconds(250), "250µs"},
      {std::chrono::duration<double>(1.5), "1.5s"},
      {std::chrono::duration<double, std::milli>(0.25), "250µs"},
      {std::chrono::duration<unsigned, std::milli>(5), "5ms"},
      {std::chrono::duration<long long, std::pico>(1500), "1ns"},
      // Too long for 64-bit nanoseconds: clamped rather than wrapped.
      {std::chrono::hours(3'000'000), "2562047h47m16.854775807s"},
      {std::chrono::years(1000), "2562047h47m16.854775807s"},
      {std::chrono::duration<double>(-1e30), "-2562047h47m16.854775808s"},
      {std::chrono::duration<double>(std::nan("")), "0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.arg.text(), c.want);
  }
}

// Integer text lives inside the Arg. If a copy kept a view into the original's array, it would
// read the new text after the assignment below.
TEST(ArgTest, CopyKeepsOwnText) {
  Arg original(12345);
  const Arg copy = original;
  original = Arg(7);
  EXPECT_EQ(copy.text(), "12345");
  EXPECT_EQ(original.text(), "7");
}

// Routes the logger's output into a pipe drained by a reader thread, so large lines and many
// writers never block on a full pipe.
class Capture {
 public:
  // The reader starts before the logger is redirected, so the pipe is being drained from the first
  // line on.
  Capture() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      // read returns 0 once every write end is closed, which is what ends this thread. Until it is
      // joined, only this thread touches text_, so no lock is needed.
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<size_t>(n));
    });
    SetOutput(fds_[1]);
  }
  ~Capture() {
    // After Finish the thread is no longer joinable, so a test that called it does not have its
    // descriptors closed a second time here.
    if (reader_.joinable()) Finish();
  }
  // Restores standard error and returns everything written meanwhile.
  std::string Finish() {
    // The order matters: the logger must leave the pipe before its write end closes, and that
    // close gives the reader its end of input. Joining first would wait forever. Threads that log
    // must be done before this call.
    SetOutput(2);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

// Formats through strftime rather than the logger's own code, so the expected stamp is worked out
// independently. It follows the TZ that the fixture has set.
std::string LocalStamp(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &t);
  return buf;
}

// Changes TZ for the whole process during each test and restores it afterwards. Each change is
// followed by tzset so that the C library takes up the new zone.
class LogTest : public ::testing::Test {
 protected:
  // A zone five hours east of UTC, so a line stamped in UTC would show.
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    hadTz_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "XYZ-5", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", savedTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string, so that TearDown restores the right one.
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(LogTest, WritesOneWholeLineInLocalTime) {
  Capture capture;
  // The clock may pass into the next second during the call, so the stamp may match the reading
  // from either side of it.
  const std::time_t before = std::time(nullptr);
  Log("hello %s after %v", "world", 5ms);
  const std::time_t after = std::time(nullptr);
  const std::string out = capture.Finish();

  EXPECT_TRUE(std::regex_match(
      out, std::regex(std::string("^") + kStampPattern + "hello world after 5ms\n$")))
      << out;
  const std::string stamp = out.substr(0, 20);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after))
      << stamp << " vs local " << LocalStamp(before);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  // Longer than the pipe's atomic-write size, so only the logger's lock keeps them whole.
  constexpr std::size_t kPayloadBytes = 10'000;
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 40;
  Capture capture;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // k is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([k] {
      // One repeated letter per thread, so a single byte from another thread's line makes the
      // comparison below fail.
      const std::string payload(kPayloadBytes, static_cast<char>('a' + k));
      for (int i = 0; i < kLinesPerThread; ++i)
        Log("T%v %s", k, payload);
    });
  }
  for (std::thread& t : threads)
    t.join();
  const std::string out = capture.Finish();

  int perThread[kThreads] = {};
  const std::regex stamp(kStampPattern);
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // Covers the 20-character stamp, the T, one thread digit and the space, so the indexing below
    // stays in range.
    ASSERT_GE(line.size(), 23u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 40);
    ASSERT_EQ(line[20], 'T');
    const int k = line[21] - '0';
    ASSERT_TRUE(k >= 0 && k < kThreads) << line.substr(0, 40);
    // Offset 22 is the space after the thread digit; this relies on kThreads staying below 11.
    ASSERT_EQ(line.substr(22), " " + std::string(kPayloadBytes, static_cast<char>('a' + k)));
    // The counts catch lines that were lost or written twice, which the checks on single lines
    // cannot see.
    ++perThread[k];
  }
  for (int k = 0; k < kThreads; ++k)
    EXPECT_EQ(perThread[k], kLinesPerThread) << "thread " << k;
}

TEST_F(LogTest, LineLongerThanBufferLimitGoesOutWhole) {
  Capture capture;
  const std::string big(kMaxKeptLineBufferBytes * 2, 'x');
  Log("%s", big);
  // Shows that logging still works on this thread after the oversized buffer was dropped.
  Log("after");
  const std::string out = capture.Finish();
  // The first line is stamp, payload and line feed; the second is a 20-byte stamp and the 6 bytes
  // of "after\n".
  ASSERT_EQ(out.size(), 20 + big.size() + 1 + 20 + 6);
  EXPECT_EQ(out.substr(20, big.size() + 1), big + "\n");
  EXPECT_EQ(out.substr(out.size() - 6), "after\n");
}

TEST(LogAllocationTest, ReusesLineBufferUnlessItGrewTooLarge) {
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  SetOutput(devNull);
  // Well below the limit even after the string doubles its capacity.
  const std::string medium(kMaxKeptLineBufferBytes / 4, 'm');
  // The payload alone exceeds the limit, so the buffer that holds its line must be dropped after
  // the write.
  const std::string big(kMaxKeptLineBufferBytes + 1, 'b');

  // Grows this thread's buffer well beyond what the short line below needs, so that line has no
  // reason to allocate.
  Log("warm up %s", medium);
  std::size_t before = support::AllocationsOnThisThread();
  Log("request %v took %v: %s", 17, 250us, "ok");
  EXPECT_EQ(support::AllocationsOnThisThread() - before, 0u) << "a kept buffer is reused";

  Log("big %s", big);
  before = support::AllocationsOnThisThread();
  // Stamp and text take 47 bytes, too many for the inline storage of common std::string
  // implementations, so starting from a dropped buffer shows up as an allocation.
  Log("request %v took %v: %s", 17, 250us, "ok");
  EXPECT_GT(support::AllocationsOnThisThread() - before, 0u)
      << "a buffer beyond the limit is dropped";

  SetOutput(2);
  ::close(devNull);
}

// Runs body in a child process whose log output goes to a pipe; returns the child's wait
// status and what it wrote.
std::pair<int, std::string> RunChild(void (*body)(int fd)) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child has its own copy of the logger's state, so the parent's output is not redirected.
    SetOutput(fds[1]);
    body(fds[1]);
    ::_exit(99);  // body must not return
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Ends when the child's exit closes the last write end, which works only because the parent has
  // closed its own. Reading before waitpid keeps a child with much output from blocking on a full
  // pipe.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return {status, out};
}

// A global, because an atexit handler takes no arguments and a destructor cannot be passed any.
int childFd = -1;

struct Noisy {
  // Writes to the descriptor directly, so the text arrives without a stamp and breaks the expected
  // pattern if the destructor runs.
  ~Noisy() { (void)!::write(childFd, "destructor ran\n", 15); }
};

TEST(FatalTest, WritesLineAndExitsWithStatusOneRunningNothingElse) {
  const auto [status, out] = RunChild([](int fd) {
    childFd = fd;
    // This handler and the static object would run on a normal exit, and the local object on
    // return or unwinding. Any of them would add text to the output.
    std::atexit([] { (void)!::write(childFd, "atexit ran\n", 11); });
    static Noisy staticObject;
    Noisy localObject;
    // The % must survive as it is; in Log, the % and the space after it would be read as a verb
    // with no operand.
    Fatal("listen tcp :99999: invalid port, 100% sure");
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + kStampPattern +
                                               "listen tcp :99999: invalid port, 100% sure\n$")))
      << out;
}

// A failure that no code handles names the thread it happened on, and the process ends with
// status 1 after that one line.
TEST(ThreadGuardTest, AFailureNobodyHandlesNamesItsThread) {
  struct Row {
    const char* name;
    // A plain function pointer, so each body has to be a lambda without captures.
    void (*body)(int fd);
    // Becomes part of a regular expression, so characters special to one would need escaping here.
    const char* line;
  } rows[] = {
      {"an exception escaping a guarded thread's body",
       [](int) {
         std::thread([] {
           GuardThread("test thread", [] { throw std::runtime_error("it broke"); });
         }).join();
       },
       "uncaught exception on the test thread: it broke\n"},
      {"an exception escaping an unguarded thread",
       [](int) {
         // Called inside the child, so the parent test process keeps its own terminate handling.
         FatalOnTerminate();
         std::thread([] {
           NameThread("bare thread");
           throw std::runtime_error("it broke");
         }).join();
       },
       "terminate called on the bare thread: it broke\n"},
      {"terminate without an exception",
       [](int) {
         FatalOnTerminate();
         // This thread was given no name and no exception is active, so both fallback texts must
         // appear.
         std::terminate();
       },
       "terminate called on the unnamed thread: no exception\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [status, out] = RunChild(row.body);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(
        std::regex_match(out, std::regex(std::string("^") + kStampPattern + row.line + "$")))
        << out;
  }
}

TEST(FatalTest, KeepsExistingLineFeed) {
  // A second line feed after the message's own would make the match below fail.
  const auto [status, out] = RunChild([](int) { Fatal("bad\n"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + kStampPattern + "bad\n$")))
      << out;
}

}  // namespace
}  // namespace lib::logging
