#include "lib/net/memory_limit.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lib::net {
namespace {

// cgroup v1 reports "no limit" as the largest page count times the page size; anything from
// 2^62 up is that, whatever the page size.
constexpr std::uint64_t kV1Unlimited = std::uint64_t{1} << 62;
// More than any limit file holds; a longer one is not a limit file.
constexpr std::size_t kMaxValueSize = 64;

// A mount of a cgroup hierarchy: the cgroup path it shows (root) and where.
struct CgroupMount {
  std::string root;
  std::string mountPoint;
};

struct CgroupMounts {
  std::vector<CgroupMount> v2;
  std::vector<CgroupMount> v1Memory;
};

// The process's own cgroup paths; empty when not found.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1Memory;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ and three octal digits.
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const int code = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (code <= 0xff) {
        out.push_back(static_cast<char>(code));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

CgroupMounts readMounts(const std::string& root) {
  CgroupMounts mounts;
  std::ifstream in(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> fields = split(line, ' ');
    // ID, parent, major:minor, root, mount point, options, optional fields..., "-", type,
    // source, super options.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    CgroupMount mount{decodeOctal(fields[3]), decodeOctal(fields[4])};
    if (type == "cgroup2") {
      mounts.v2.push_back(std::move(mount));
    } else if (type == "cgroup" && contains(split(dash[3], ','), "memory")) {
      mounts.v1Memory.push_back(std::move(mount));
    }
  }
  return mounts;
}

CgroupPaths readPaths(const std::string& root) {
  CgroupPaths paths;
  std::ifstream in(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controller-list:path; the path itself may hold colons.
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (!paths.v2) paths.v2 = std::move(path);
    } else if (contains(split(controllers, ','), "memory")) {
      if (!paths.v1Memory) paths.v1Memory = std::move(path);
    }
  }
  return paths;
}

// The path's folders below the mount's root, outermost first; nothing when the mount does not
// show that path (another branch, or above a cgroup namespace's root: "/../x").
std::optional<std::vector<std::string_view>> relativeTo(std::string_view mountRoot,
                                                        std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto components = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view part : split(s, '/')) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const std::vector<std::string_view> rootParts = components(mountRoot);
  std::vector<std::string_view> pathParts = components(path);
  for (std::string_view part : pathParts) {
    if (part == "." || part == "..") return std::nullopt;
  }
  if (pathParts.size() < rootParts.size() ||
      !std::equal(rootParts.begin(), rootParts.end(), pathParts.begin())) {
    return std::nullopt;
  }
  pathParts.erase(pathParts.begin(),
                  pathParts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()));
  return pathParts;
}

// The first few bytes of a file, without trailing white space; nothing when unreadable.
std::optional<std::string> readValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[kMaxValueSize + 1];
  in.read(buf, sizeof buf);
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n == 0 || n > kMaxValueSize) return std::nullopt;
  std::string value(buf, n);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\t' ||
                            value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

// A limit as a decimal count of bytes; "max" and garbage are no limit. So is 0, which no running
// process can be under and which would read as "unknown".
std::optional<std::uint64_t> parseLimit(const std::string& text, bool v1) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value == 0) return std::nullopt;
  if (v1 && value >= kV1Unlimited) return std::nullopt;
  return value;
}

// The smallest limit from the process's cgroup up to the top of the first mount that shows it.
std::optional<std::uint64_t> hierarchyLimit(const std::string& root,
                                            const std::vector<CgroupMount>& mounts,
                                            const std::optional<std::string>& path,
                                            const char* file, bool v1) {
  if (!path) return std::nullopt;
  for (const CgroupMount& mount : mounts) {
    const auto relative = relativeTo(mount.root, *path);
    if (!relative) continue;
    std::optional<std::uint64_t> smallest;
    std::string folder = root + mount.mountPoint;
    std::vector<std::string> folders{folder};
    for (std::string_view part : *relative) {
      folder += '/';
      folder += part;
      folders.push_back(folder);
    }
    for (const std::string& f : folders) {
      const auto text = readValue(f + '/' + file);
      const auto limit = text ? parseLimit(*text, v1) : std::nullopt;
      if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    }
    // Every mount of one hierarchy shows the same files: the first that shows the path will do.
    return smallest;
  }
  return std::nullopt;
}

MemoryLimit physicalLimit() {
  const std::uint64_t physical = PhysicalMemoryBytes();
  if (physical == 0) return {};
  return {physical, MemorySource::kPhysical};
}

MemoryLimit limitUnder(std::string root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.pop_back();
  const std::uint64_t physical = PhysicalMemoryBytes();
  const auto fits = [&](const std::optional<std::uint64_t>& limit) {
    return limit && (physical == 0 || *limit <= physical);
  };
  const CgroupMounts mounts = readMounts(root);
  const CgroupPaths paths = readPaths(root);
  if (const auto v2 = hierarchyLimit(root, mounts.v2, paths.v2, "memory.max", false); fits(v2)) {
    return {*v2, MemorySource::kCgroup};
  }
  if (const auto v1 =
          hierarchyLimit(root, mounts.v1Memory, paths.v1Memory, "memory.limit_in_bytes", true);
      fits(v1)) {
    return {*v1, MemorySource::kCgroup};
  }
  return physicalLimit();
}

}  // namespace

std::uint64_t PhysicalMemoryBytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(pageSize);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return 0;
  return p * s;
#else
  return 0;
#endif
}

MemoryLimit ProcessMemoryLimitUnder(const std::string& root) {
  // Only memory can run out here (std::bad_alloc); a caller sizing a budget wants an answer.
  try {
    return limitUnder(root);
  } catch (...) {
    return physicalLimit();
  }
}

MemoryLimit ProcessMemoryLimit() {
#if defined(__linux__)
  return ProcessMemoryLimitUnder("");
#else
  return physicalLimit();
#endif
}

}  // namespace lib::net
