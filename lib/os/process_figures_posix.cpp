// Linux: /proc/self/stat, /proc/stat's boot time, /proc/self/fd, and the descriptor limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/os/process_figures.h"

namespace lib::os {
namespace {

// The whole of a small file of /proc, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool parseNumber(std::string_view text, std::uint64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr != text.data();
}

// The space-separated field at index i (0: the state) after the command's closing parenthesis,
// which may itself hold spaces.
std::string_view statField(std::string_view stat, int i) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  for (int n = 0;; ++n) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (n == i) return rest.substr(0, end);
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> bootTimeSeconds() {
  const std::string stat = readSmallFile("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  std::uint64_t btime = 0;
  if (at == std::string::npos || !parseNumber(std::string_view(stat).substr(at + 7), btime)) {
    return std::nullopt;
  }
  return btime;
}

// The open descriptors. Since Linux 6.2 the size the kernel gives /proc/self/fd is their
// number, counted from its table at the cost of one stat whatever the count; older kernels give
// 0, and the folder is listed, at a cost in proportion to the count (about 0.9 us each).
std::optional<std::uint64_t> openDescriptors() {
  struct stat folder {};
  if (::stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
    return static_cast<std::uint64_t>(folder.st_size);
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the one that read the folder
}

// Clock ticks as nanoseconds, without overflowing for any uptime.
std::chrono::nanoseconds fromTicks(std::uint64_t ticks, std::uint64_t perSecond) {
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      ticks / perSecond * kNsPerSecond + ticks % perSecond * kNsPerSecond / perSecond));
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string stat = readSmallFile("/proc/self/stat");
  // Fields 14 and 15 (user and system time), 22 (start, after boot) and 24 (resident pages).
  std::uint64_t user = 0, system = 0, start = 0, pages = 0;
  const std::uint64_t hz = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
  if (hz > 0 && parseNumber(statField(stat, 11), user) &&
      parseNumber(statField(stat, 12), system)) {
    f.cpuTime = fromTicks(user + system, hz);
  }
  if (const auto boot = bootTimeSeconds();
      boot && hz > 0 && parseNumber(statField(stat, 19), start)) {
    f.startTime = std::chrono::seconds(*boot) + fromTicks(start, hz);
  }
  if (page > 0 && parseNumber(statField(stat, 21), pages)) {
    f.residentBytes = pages * static_cast<std::uint64_t>(page);
  }
  f.openDescriptors = openDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.maxDescriptors = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return f;
}

}  // namespace lib::os
