// Black-box harness: runs the built server binary as a child process and talks to it over raw
// TCP. Nothing here knows how the server is built; it only assumes a process that listens on ADDR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bound for any single wait, so a broken server fails a test instead of hanging it.
inline constexpr milliseconds kReadTimeout{3000};
// How long a started server may take before its port accepts connections.
inline constexpr milliseconds kStartTimeout{5000};

inline constexpr std::size_t kUntilClose = std::numeric_limits<std::size_t>::max();

// The binary under test: $SERVER_BINARY when set, else the one this build produced.
std::string ServerBinary();

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
uint16_t FreePort();

// A socket of our own listening on 127.0.0.1:port, to make a server's bind fail.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }  // 0 when no port could be held

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Raises this process's soft open-file limit to at least `want` (children inherit it).
bool RaiseFdLimit(std::size_t want);

double Seconds(Clock::duration d);

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit status when exited
  int signal = 0;       // the ending signal otherwise
};

std::string Describe(const ExitStatus& status);

// One run of the server binary. Standard error goes to a temporary file that the test reads
// at will. The destructor kills whatever is still running, so no test leaves a process behind.
// Whether the server under test can receive sig: all stop signals unless $SERVER_STOP_SIGNALS
// names fewer ("INT" where only SIGINT reaches it, as under Wine, where it becomes Ctrl+C).
bool CanDeliver(int sig);
// The signal that stops the server under test: SIGTERM, or SIGINT where SIGTERM cannot reach it.
int StopSignal();

class ServerProcess {
 public:
  // Starts the binary with ADDR=addr, or with ADDR removed from the environment when nullopt.
  // The launcher prefix of $SERVER_LAUNCHER (words split at spaces), if set, runs it, after the
  // words of wrapper (a command that runs the rest of its command line, such as prlimit).
  // METRICS_ADDR is removed from the environment too, unless metricsAddr gives it.
  // args are the program's own command-line arguments.
  explicit ServerProcess(std::optional<std::string> addr,
                         const std::vector<std::string>& wrapper = {},
                         std::optional<std::string> metricsAddr = std::nullopt,
                         const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Picks a free loopback port and starts the binary on it, until the port accepts; retries
  // with another port if someone else took it meanwhile. nullptr on failure, reason in *why.
  static std::unique_ptr<ServerProcess> StartOnLoopback(
      std::string* why, const std::vector<std::string>& wrapper = {});

  bool Spawned() const { return pid_ > 0; }
  const std::string& SpawnError() const { return spawnError_; }
  pid_t Pid() const { return pid_; }
  // The loopback port chosen by StartOnLoopback, 0 otherwise.
  uint16_t Port() const { return port_; }

  // True once a TCP connect to host:port succeeds; false if the process exits first or the
  // time runs out. Each probe connection is closed at once without sending a byte.
  bool WaitAccepting(uint16_t port, milliseconds timeout, const std::string& host = "127.0.0.1");

  bool Running();
  bool Signal(int sig);

  // What the tests wait for instead of sleeping, each read from /proc and polled until
  // `timeout`; false when it did not come in time.
  // The process catches every one of signals (it has registered for them).
  bool WaitCatching(std::initializer_list<int> signals, milliseconds timeout);
  // The port of the process's listening TCP socket, once it listens.
  std::optional<uint16_t> WaitListeningPort(milliseconds timeout);
  // No connection waits in the accept queue of the listener on port: all were taken.
  bool WaitAccepted(uint16_t port, milliseconds timeout);
  // The exit status, or nullopt when the process still runs after `timeout`.
  std::optional<ExitStatus> WaitExit(milliseconds timeout);
  // When the process was seen to end (valid after WaitExit returned a status).
  Clock::time_point ExitedAt() const { return exitedAt_; }

  std::string StderrText() const;
  std::vector<std::string> StderrLines() const;
  bool WaitForStderr(std::string_view needle, milliseconds timeout) const;

 private:
  void reap(bool block);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string spawnError_;
  std::string stderrPath_;
  std::optional<ExitStatus> status_;
  Clock::time_point exitedAt_{};
};

// How a read ended.
enum class End {
  kCount,    // the wanted number of bytes arrived; the connection may still be open
  kTimeout,  // nothing more within the time; the connection is still open
  kEof,      // the peer closed its sending side (FIN)
  kReset,    // the connection was reset
  kError,    // some other failure
};

const char* Name(End end);

struct ReadResult {
  std::string data;
  End end = End::kError;
  Clock::duration elapsed{};  // from the start of the read to its end
};

// A raw TCP client connection. Sends never raise SIGPIPE; every wait is bounded.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;

  // Connects to host:port (numeric IPv4 or IPv6 address). Check Ok(); Error() holds errno.
  static Conn Dial(uint16_t port, const std::string& host = "127.0.0.1");

  bool Ok() const { return fd_ >= 0; }
  int Error() const { return error_; }

  // Sends all bytes; false when the peer is gone or the bytes cannot leave within `timeout`.
  bool Send(std::string_view bytes, milliseconds timeout = kReadTimeout);
  // Sends what leaves within `timeout` and returns how many bytes that was.
  std::size_t SendUpTo(std::string_view bytes, milliseconds timeout);
  // Sends the pieces one after another with a pause before each piece but the first.
  bool SendPieces(const std::vector<std::string>& pieces, milliseconds pause);
  // Ends our sending direction (TCP half-close); the peer reads end of input.
  void CloseWrite();
  // Sends bytes (a few, less than a segment) and ends our sending direction with them: the
  // FIN travels in the same segment as the bytes.
  bool SendAndCloseWrite(std::string_view bytes);
  // Shrinks our receive buffer, so that a peer writing to a reader that does not read is soon
  // left waiting.
  void ShrinkReceiveBuffer();
  // Bytes we sent that the peer has not taken in yet (its receive buffer is full).
  std::size_t QueuedBytes() const;
  // Waits until the peer, a process on this machine, has read every byte we sent.
  bool WaitPeerRead(milliseconds timeout) const;
  // True when the peer, a process on this machine, is blocked writing to us: its socket holds
  // bytes it cannot send and bytes of ours it has not read, and neither changes over `settle`.
  bool PeerBlockedWriting(milliseconds settle) const;
  // The peer socket's unsent and unread bytes and ours unsent, as text, for a failure message.
  std::string QueuesText() const;

  // Reads until `count` bytes have arrived, the peer closes, or `timeout` passes.
  ReadResult Read(std::size_t count, milliseconds timeout = kReadTimeout);
  ReadResult ReadUntilClose(milliseconds timeout = kReadTimeout) {
    return Read(kUntilClose, timeout);
  }

  // After the peer's FIN: how long until the peer's socket is gone for good. A peer that only
  // half-closed still takes bytes; once it has closed, a byte sent draws a reset. Probes with
  // one byte every 10 ms; nullopt when no reset comes within `timeout`.
  std::optional<Clock::duration> TimeUntilGone(milliseconds timeout);

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The placeholder that MaskDates puts in place of a well-formed Date value (29 characters).
inline constexpr std::string_view kMaskedDate = "Www, DD Mmm YYYY hh:mm:ss GMT";

// Empty when `value` is an IMF-fixdate (29 characters, English day and month names, GMT, the
// day name matching the date) within a minute of the current UTC time; else what is wrong.
std::string DateProblem(std::string_view value);

// Replaces the value of every "Date:" header line in `replies` by kMaskedDate, so whole replies
// can be compared byte for byte. A malformed value becomes "<bad Date ...>" naming the problem,
// which makes the comparison fail and show it.
std::string MaskDates(std::string_view replies);

// True when `line` has the log form "YYYY/MM/DD hh:mm:ss message".
bool IsLogLine(std::string_view line);
// The message of a log line (the text after the timestamp and its space).
std::string LogMessage(std::string_view line);

// Runs `command` through the shell and returns its standard output (nullopt if it cannot run).
std::optional<std::string> RunCommand(const std::string& command);

}  // namespace e2e
