/*
 * Starts the server under test as a child process, talks to it over raw loopback sockets and reads
 * what the kernel knows about both. ServerProcess spawns in its constructor, sends stderr to a
 * temporary file that its wait methods search, and records the exit status once, in reap, after
 * which Signal and the destructor leave the pid alone. Conn owns one client socket, and its reads
 * report the bytes and why reading stopped. The tables under /proc show the peer's side of a
 * connection, which works because both ends are on this machine. MaskDates makes replies
 * comparable by replacing valid Date values.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Splits on runs of whitespace and knows no quoting: the text a "b c" gives three words. Blank
// text gives none.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Takes numeric addresses only; a name such as localhost yields nullopt, with *len left as it was.
// Otherwise *len is the size for the family found, which connect needs.
std::optional<sockaddr_storage> loopbackAddress(const std::string& host, uint16_t port,
                                                socklen_t* len) {
  sockaddr_storage storage{};
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return storage;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return storage;
  }
  return std::nullopt;
}

// Clamped at zero because poll takes a negative timeout as "wait for ever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// An empty variable counts as unset; the fallback is a macro that must be defined when this is
// compiled.
std::string ServerBinary() {
  if (const char* v = std::getenv("SERVER_BINARY"); v != nullptr && *v != '\0') return v;
  return SERVICE_SERVER_BINARY;
}

// Binding to port 0 makes the kernel choose a port. It is released again before the return, so
// another process can take it first; StartOnLoopback retries for that case. Returns 0 on failure.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Listens on a port the kernel chose until destruction, so another plain bind to it fails
// meanwhile. port_ is assigned only when every step worked.
PortHolder::PortHolder() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(fd_, 4) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

// Moves only the soft limit, and never past the hard one. With soft 1024 and hard 4096, a want of
// 2000 sets the soft limit to 2000, and a want of 5000 returns false and changes nothing.
bool RaiseFdLimit(std::size_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Describe(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  return "killed by signal " + std::to_string(status.signal);
}

// Failures end up in spawnError_ with pid_ not assigned, so callers must ask Spawned(). The
// command line is built from the outside in: wrapper, the words of SERVER_LAUNCHER, the binary,
// programArgs. Wrapper "a", launcher "b c" and argument "d" give a, b, c, the binary, d.
ServerProcess::ServerProcess(std::optional<std::string> addr,
                             const std::vector<std::string>& wrapper,
                             std::optional<std::string> metricsAddr,
                             const std::vector<std::string>& programArgs) {
  char path[] = "/tmp/e2e-server-stderr-XXXXXX";
  // Close-on-exec, so servers started in parallel do not inherit each other's files.
  int errFd = mkostemp(path, O_CLOEXEC);
  if (errFd < 0) {
    spawnError_ = std::string("mkostemp: ") + std::strerror(errno);
    return;
  }
  stderrPath_ = path;

  std::vector<std::string> args = wrapper;
  if (const char* v = std::getenv("SERVER_LAUNCHER"); v != nullptr) {
    for (std::string& word : splitWords(v))
      args.push_back(std::move(word));
  }
  args.push_back(ServerBinary());
  args.insert(args.end(), programArgs.begin(), programArgs.end());
  // These pointers lead into the strings of args, so args must not change until the spawn is done;
  // the same holds for envp and env below.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  // Inherited values are dropped, so a test that passes no address gets a server with the variable
  // unset, not with the test runner's value. The "=" in the comparison keeps longer names such as
  // ADDRESS.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ADDR=", 5) != 0 && std::strncmp(*e, "METRICS_ADDR=", 13) != 0) {
      env.emplace_back(*e);
    }
  }
  if (addr) env.push_back("ADDR=" + *addr);
  if (metricsAddr) env.push_back("METRICS_ADDR=" + *metricsAddr);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 2 does not inherit close-on-exec, so the child keeps its stderr while
  // errFd itself closes at exec.
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);

  // Its own process group (so the destructor can end a launcher and its children together),
  // default dispositions and an empty mask for the signals the tests send.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec; without this reset, a runner that ignores SIGINT
  // would pass that on to the server.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid_) reach
  // the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence strerror(rc) below. A first word
  // without a slash is looked up in PATH.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(errFd);
  if (rc != 0) {
    spawnError_ = "posix_spawn " + args.back() + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;
}

ServerProcess::~ServerProcess() {
  // Once the status is recorded the kernel may give the pid to another process, so nothing is
  // killed then.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    // Reaches the child even if it has moved to another process group.
    kill(pid_, SIGKILL);
    // Blocking is acceptable after SIGKILL, which cannot be caught, and it leaves no zombie.
    reap(true);
  }
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

// Returns null with the reason in *why. After a retry that worked, *why still holds the earlier
// failure, so callers must test the pointer and not the text. A process that did not start
// accepting is killed as proc goes out of scope.
std::unique_ptr<ServerProcess> ServerProcess::StartOnLoopback(
    std::string* why, const std::vector<std::string>& wrapper) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = FreePort();
    if (port == 0) {
      *why = "no free loopback port";
      return nullptr;
    }
    auto proc = std::make_unique<ServerProcess>("127.0.0.1:" + std::to_string(port), wrapper);
    if (!proc->Spawned()) {
      *why = proc->SpawnError();
      return nullptr;
    }
    if (proc->WaitAccepting(port, kStartTimeout)) {
      proc->port_ = port;
      return proc;
    }
    *why = "server did not accept on 127.0.0.1:" + std::to_string(port) +
           " within the start time; stderr:\n" + proc->StderrText();
    // Someone else may have taken the port between FreePort and the server's bind.
    if (proc->StderrText().find(": bind: ") == std::string::npos) return nullptr;
  }
  return nullptr;
}

// Collects the exit status at most once; the first test keeps waitpid from being called again for
// a pid already collected. Without block, a child still running makes waitpid return 0 and nothing
// changes.
void ServerProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  // The time the exit was noticed, which lags behind the exit itself until somebody calls this.
  exitedAt_ = Clock::now();
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  status_ = s;
  // Whatever a launcher left behind in the group goes too.
  kill(-pid_, SIGKILL);
}

// Reaps first, because a process that has exited but was not waited for still has its pid and
// would look alive.
bool ServerProcess::Running() {
  reap(false);
  return pid_ > 0 && !status_;
}

// SERVER_STOP_SIGNALS lists the signals that reach the server; when it is unset or empty, all
// count as deliverable. With "INT", SIGINT gives true and SIGTERM false; SIGHUP has no word here
// and gives false for any list.
bool CanDeliver(int sig) {
  const char* v = std::getenv("SERVER_STOP_SIGNALS");
  if (v == nullptr || *v == '\0') return true;
  const std::string name = sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : "";
  for (const std::string& word : splitWords(v)) {
    if (word == name) return true;
  }
  return false;
}

int StopSignal() {
  return CanDeliver(SIGTERM) ? SIGTERM : SIGINT;
}

// Goes to the spawned process alone, not to its group, so under a launcher it is the launcher that
// receives it. The Running() check comes first to avoid signalling a pid that was already
// collected.
bool ServerProcess::Signal(int sig) {
  return Running() && kill(pid_, sig) == 0;
}

// Looks at the status before the deadline, so a timeout of zero is a single poll. Empty means
// either still running at the deadline or never spawned.
std::optional<ExitStatus> ServerProcess::WaitExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    reap(false);
    if (status_ || pid_ <= 0) return status_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

bool ServerProcess::WaitAccepting(uint16_t port, milliseconds timeout, const std::string& host) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Ends the wait early when the server has died instead of using up the timeout.
    if (!Running()) return false;
    // A real connection that the server gets to see; it closes when probe leaves scope.
    Conn probe = Conn::Dial(port, host);
    if (probe.Ok()) {
      // A listener of someone else on the same port would accept too; ours must still run
      // and must not have reported a listen failure.
      return Running() && StderrText().find("listen tcp") == std::string::npos;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Reads the file from the start on each call. The server may still be writing, so the last line
// can be incomplete.
std::string ServerProcess::StderrText() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final line feed adds no empty line: "a\nb" and "a\nb\n" both give a and b, while "\n\n" gives
// two empty lines.
std::vector<std::string> ServerProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::string text = StderrText();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Does not watch the process, so a server that died without writing the text costs the full
// timeout.
bool ServerProcess::WaitForStderr(std::string_view needle, milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (StderrText().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

const char* Name(End end) {
  switch (end) {
    case End::kCount:
      return "all wanted bytes";
    case End::kTimeout:
      return "timeout (still open)";
    case End::kEof:
      return "EOF";
    case End::kReset:
      return "reset";
    case End::kError:
      return "error";
  }
  return "?";
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Conn::Conn(Conn&& other) noexcept : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this test, assigning a Conn to itself would close the descriptor it goes on using.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

// A failed connect is returned, not thrown: Ok() is false and error_ holds the errno value, or
// EINVAL for an address that is not numeric.
Conn Conn::Dial(uint16_t port, const std::string& host) {
  Conn conn;
  socklen_t len = 0;
  auto addr = loopbackAddress(host, port, &len);
  if (!addr) {
    conn.error_ = EINVAL;
    return conn;
  }
  // Close-on-exec: a server started later must not hold our client sockets open.
  int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    conn.error_ = errno;
    return conn;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&*addr), len);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    conn.error_ = errno;
    close(fd);
    return conn;
  }
  conn.fd_ = fd;
  return conn;
}

// False also covers a partial send, where some of the bytes did go out.
bool Conn::Send(std::string_view bytes, milliseconds timeout) {
  return SendUpTo(bytes, timeout) == bytes.size();
}

// Returns how many bytes the kernel took, which says nothing about what the peer has read. With a
// peer that does not read, the buffers fill and the count stays short at the deadline; error_ is
// set only when send itself fails.
std::size_t Conn::SendUpTo(std::string_view bytes, milliseconds timeout) {
  if (fd_ < 0) return 0;
  auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that would end the test
    // program. MSG_DONTWAIT keeps a send larger than the free space from blocking past the
    // deadline.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = errno;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Pauses fall between pieces only: four pieces with 600 ms take about 1.8 s.
bool Conn::SendPieces(const std::vector<std::string>& pieces, milliseconds pause) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!Send(pieces[i])) return false;
  }
  return true;
}

// Ends only our sending side; replies can still be read.
void Conn::CloseWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Makes a single send call, without a timeout, and returns false if it took fewer bytes. The
// sending side is closed in either case.
bool Conn::SendAndCloseWrite(std::string_view bytes) {
  if (fd_ < 0) return false;
  // MSG_MORE holds the bytes back; the shutdown then sends them with the FIN on the last one.
  const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_MORE);
  if (n < 0) error_ = errno;
  CloseWrite();
  return n == static_cast<ssize_t>(bytes.size());
}

namespace {

// One row of /proc/net/tcp or /proc/net/tcp6: a TCP socket of this machine.
struct TcpSocket {
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;         // 0x0A: listening
  uint32_t txQueue = 0;  // bytes sent and not yet acknowledged, or not yet sent
  uint32_t rxQueue = 0;  // unread bytes; for a listener, connections waiting to be accepted
  // The same number as in the "socket:[N]" links under /proc/<pid>/fd, which ties a row to a
  // process.
  unsigned long inode = 0;
};

constexpr int kTcpListen = 0x0A;

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpSocket s;
      // The inode is the tenth column; several of those before it are read only to get there.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          s.inode;
      if (!f) continue;
      // Ports, state and queues are hexadecimal. "0100007F:1F90" gives port 8080, and queues of
      // "00000000:00000010" mean nothing unsent and 16 unread.
      s.localPort =
          static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      s.remotePort =
          static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      s.state = std::stoi(state, nullptr, 16);
      s.txQueue =
          static_cast<uint32_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
      s.rxQueue =
          static_cast<uint32_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
      out.push_back(s);
    }
  }
  return out;
}

// Polls done every 5 ms until it holds or timeout passes.
template <typename F>
bool pollUntil(milliseconds timeout, F done) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tried before the deadline is checked, so it runs at least once, even with a timeout of zero,
    // and once more after the last sleep.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Gives the port of our end, or of the other end when peer is set. 0 stands for failure; no table
// row has local port 0, so peerSocketOf then finds nothing.
uint16_t localPortOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// This machine's end of the connection on fd that is not ours: the peer's socket.
std::optional<TcpSocket> peerSocketOf(int fd) {
  // The peer's row has our ports swapped. If we are 50000 talking to 8080, the row wanted has
  // local 8080 and remote 50000; the reverse is our own socket.
  const uint16_t ours = localPortOf(fd, false);
  const uint16_t theirs = localPortOf(fd, true);
  for (const TcpSocket& s : tcpSockets()) {
    if (s.localPort == theirs && s.remotePort == ours) return s;
  }
  return std::nullopt;
}

}  // namespace

// Waits until the process has handlers for all the given signals, since one sent earlier would
// meet the default action and could kill it. In the mask, signal n is bit n-1: SIGINT (2) is 0x2
// and SIGTERM (15) is 0x4000, so a mask of 4002 satisfies both.
bool ServerProcess::WaitCatching(std::initializer_list<int> signals, milliseconds timeout) {
  return pollUntil(timeout, [&] {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("SigCgt:")) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : signals) {
        if ((caught & (1ULL << (sig - 1))) == 0) return false;
      }
      return true;
    }
    return false;
  });
}

// Finds a port the server chose for itself, without relying on its output. With several listeners,
// the first in table order wins; empty means none appeared in time.
std::optional<uint16_t> ServerProcess::WaitListeningPort(milliseconds timeout) {
  std::optional<uint16_t> port;
  pollUntil(timeout, [&] {
    // The process's sockets, by inode, among this machine's listeners.
    std::vector<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
    // Only descriptors below 1024 are examined. For a number that is not open readlink fails, and
    // it is passed over.
    for (int fd = 0; fd < 1024; ++fd) {
      char target[64] = {};
      // readlink writes no terminator; the zeroed buffer and the byte held back supply one for
      // sscanf.
      const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    for (const TcpSocket& s : tcpSockets()) {
      if (s.state == kTcpListen &&
          std::find(inodes.begin(), inodes.end(), s.inode) != inodes.end()) {
        port = s.localPort;
        return true;
      }
    }
    return false;
  });
  return port;
}

// A listener's receive queue counts connections that are set up but not yet accepted, so zero
// means the server has taken them all. While no listener is on the port, the wait goes on.
bool ServerProcess::WaitAccepted(uint16_t port, milliseconds timeout) {
  return pollUntil(timeout, [&] {
    for (const TcpSocket& s : tcpSockets()) {
      if (s.state == kTcpListen && s.localPort == port) return s.rxQueue == 0;
    }
    return false;
  });
}

// Compares two snapshots taken settle apart: queues that are filled but still moving belong to a
// slow peer, not a blocked one. A peer socket missing from either snapshot gives false.
bool Conn::PeerBlockedWriting(milliseconds settle) const {
  const std::optional<TcpSocket> before = peerSocketOf(fd_);
  const std::size_t queued = QueuedBytes();
  std::this_thread::sleep_for(settle);
  const std::optional<TcpSocket> after = peerSocketOf(fd_);
  // Bytes waiting on both sides of its socket: it does not read although it could, so it waits
  // to write. (Replies merely queued in its socket, with the server waiting for input, would
  // leave nothing unread.)
  return before && after && before->txQueue > 0 && before->rxQueue > 0 && queued > 0 &&
         after->txQueue == before->txQueue && after->rxQueue == before->rxQueue &&
         QueuedBytes() == queued;
}

std::string Conn::QueuesText() const {
  const std::optional<TcpSocket> peer = peerSocketOf(fd_);
  if (!peer) return "no peer socket";
  return "peer unsent " + std::to_string(peer->txQueue) + ", peer unread " +
         std::to_string(peer->rxQueue) + ", ours unsent " + std::to_string(QueuedBytes());
}

// Both queues must be empty: ours shows that the bytes reached the peer's socket, the peer's that
// the server took them out. A peer socket no longer in the table does not count as read.
bool Conn::WaitPeerRead(milliseconds timeout) const {
  return pollUntil(timeout, [&] {
    const std::optional<TcpSocket> peer = peerSocketOf(fd_);
    return QueuedBytes() == 0 && peer && peer->rxQueue == 0;
  });
}

// Counts bytes not yet sent as well as those sent but not acknowledged. A failed query gives 0,
// just like an empty queue.
std::size_t Conn::QueuedBytes() const {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, SIOCOUTQ, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

// Linux doubles the value for its own bookkeeping, to 8192 here, and stops growing the buffer by
// itself, so a peer that writes a lot gets blocked much sooner.
void Conn::ShrinkReceiveBuffer() {
  const int bytes = 4096;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The timeout covers the whole call, not each recv, and bytes received before a timeout, EOF or
// error are still returned.
ReadResult Conn::Read(std::size_t count, milliseconds timeout) {
  ReadResult result;
  auto start = Clock::now();
  auto deadline = start + timeout;
  std::array<char, 65536> buf;
  for (;;) {
    // Checked before the socket is touched, so a complete reply ends as kCount even if the server
    // closed right behind it.
    if (result.data.size() >= count) {
      result.end = End::kCount;
      break;
    }
    if (fd_ < 0) {
      result.end = End::kError;
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    // Past the deadline this polls with 0 and still sees waiting data, so a timeout is reported
    // only when nothing is there to read.
    int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      result.end = End::kTimeout;
      break;
    }
    // Never takes more than count, leaving later bytes for the next Read. For 70,000 bytes, a
    // first recv that fills the buffer brings 65,536 and the next asks for 4,464.
    std::size_t want = std::min(buf.size(), count - result.data.size());
    ssize_t n = recv(fd_, buf.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      result.data.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      result.end = End::kEof;
      break;
    } else if (errno == EINTR || errno == EAGAIN) {
      continue;
    } else {
      error_ = errno;
      result.end = errno == ECONNRESET ? End::kReset : End::kError;
      break;
    }
  }
  result.elapsed = Clock::now() - start;
  return result;
}

// Probes with one byte every 10 ms. A half-closed server socket still accepts bytes; once it is
// fully gone the kernel answers with a reset and a later send fails. The connection is of no use
// for requests afterwards. Do not call this after CloseWrite: our own shutdown makes send fail
// with EPIPE at once.
std::optional<Clock::duration> Conn::TimeUntilGone(milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto start = Clock::now();
  auto deadline = start + timeout;
  while (Clock::now() < deadline) {
    ssize_t n = send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Clock::now() - start;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Returns an empty string for a good date, otherwise the reason, which MaskDates puts into the
// text under comparison.
std::string DateProblem(std::string_view value) {
  if (value.size() != 29) return "length " + std::to_string(value.size()) + ", want 29";
  static const std::regex form(
      R"(^([A-Z][a-z]{2}), (\d\d) ([A-Z][a-z]{2}) (\d{4}) (\d\d):(\d\d):(\d\d) GMT$)");
  std::cmatch m;
  if (!std::regex_match(value.data(), value.data() + value.size(), m, form)) {
    return "not in the form \"Sun, 06 Nov 1994 08:49:37 GMT\"";
  }
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (m[3].str() == kMonths[i]) month = static_cast<int>(i);
  }
  if (month < 0) return "unknown month name " + m[3].str();
  std::tm tm{};
  tm.tm_mday = std::stoi(m[2].str());
  tm.tm_mon = month;
  // tm_year counts from 1900, so 1994 becomes 94.
  tm.tm_year = std::stoi(m[4].str()) - 1900;
  tm.tm_hour = std::stoi(m[5].str());
  tm.tm_min = std::stoi(m[6].str());
  tm.tm_sec = std::stoi(m[7].str());
  // Second 60 is let through, as a leap second is written that way.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return "field out of range";
  }
  std::time_t when = timegm(&tm);
  std::tm check{};
  gmtime_r(&when, &check);
  if (check.tm_mday != tm.tm_mday) return "no such day";
  // The day name must follow from the date: 6 November 1994 was a Sunday, so "Mon, 06 Nov 1994" is
  // refused.
  if (m[1].str() != kDays[static_cast<std::size_t>(check.tm_wday)]) {
    return "day name " + m[1].str() + " does not match the date";
  }
  // A local-time clock shows up here as an offset of whole hours.
  long skew = static_cast<long>(when - std::time(nullptr));
  // Positive when the date lies ahead of our clock. A clock two hours ahead shows as 7200, while
  // up to 60 s either way passes.
  if (skew < -60 || skew > 60) return "off the current UTC time by " + std::to_string(skew) + " s";
  return "";
}

// Replaces each valid Date value with kMaskedDate and copies everything else unchanged. A bad
// value is replaced by a note giving the reason, so the comparison fails and its message shows
// why.
std::string MaskDates(std::string_view replies) {
  // The leading CR LF ties the match to the start of a line, so a field such as X-Date is left
  // alone.
  constexpr std::string_view kField = "\r\nDate: ";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = replies.find(kField, pos);
    if (at == std::string_view::npos) break;
    std::size_t valueStart = at + kField.size();
    std::size_t valueEnd = replies.find("\r\n", valueStart);
    // A value cut off before its line end is copied as it stands.
    if (valueEnd == std::string_view::npos) break;
    std::string_view value = replies.substr(valueStart, valueEnd - valueStart);
    out.append(replies.substr(pos, valueStart - pos));
    if (std::string problem = DateProblem(value); problem.empty()) {
      out.append(kMaskedDate);
    } else {
      out.append("<bad Date \"").append(value).append("\": ").append(problem).append(">");
    }
    // Resumes at the CR LF, not behind it, because those two bytes may begin the next match.
    pos = valueEnd;
  }
  out.append(replies.substr(pos));
  return out;
}

// Expects a line without its line feed, as StderrLines returns it; "." does not match one.
bool IsLogLine(std::string_view line) {
  static const std::regex form(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*$)");
  return std::regex_match(line.begin(), line.end(), form);
}

// The prefix is 20 characters: 10 for the date, 8 for the time and a space after each. "2024/01/02
// 03:04:05 ready" gives "ready"; a line in another form comes back whole.
std::string LogMessage(std::string_view line) {
  if (!IsLogLine(line)) return std::string(line);
  return std::string(line.substr(20));
}

// Runs the command through the shell and captures stdout only. Its exit status is not reported: a
// failing command returns whatever it printed, and nullopt means that popen or pclose failed.
std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) {
    out.append(buf.data(), n);
  }
  if (pclose(pipe) == -1) return std::nullopt;
  return out;
}

}  // namespace e2e
