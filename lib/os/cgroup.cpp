#include "lib/os/cgroup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

namespace lib::os {
namespace {

// More than any value file holds; a longer one is not a value file.
constexpr std::size_t kMaxValueSize = 64;

// A mount of a cgroup hierarchy: the cgroup path it shows (root) and where.
struct CgroupMount {
  std::string root;
  std::string mountPoint;
};

struct CgroupMounts {
  std::vector<CgroupMount> v2;
  std::vector<CgroupMount> v1;
};

// The process's own cgroup paths; empty when not found.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1;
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

CgroupMounts readMounts(const std::string& root, std::string_view controller) {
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
    } else if (type == "cgroup" && contains(split(dash[3], ','), controller)) {
      mounts.v1.push_back(std::move(mount));
    }
  }
  return mounts;
}

CgroupPaths readPaths(const std::string& root, std::string_view controller) {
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
    } else if (contains(split(controllers, ','), controller)) {
      if (!paths.v1) paths.v1 = std::move(path);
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

// The folders from the top of the first mount that shows path down to path itself.
std::vector<std::string> foldersOf(const std::string& root, const std::vector<CgroupMount>& mounts,
                                   const std::optional<std::string>& path) {
  if (!path) return {};
  for (const CgroupMount& mount : mounts) {
    const auto relative = relativeTo(mount.root, *path);
    if (!relative) continue;
    std::string folder = root + mount.mountPoint;
    std::vector<std::string> folders{folder};
    for (std::string_view part : *relative) {
      folder += '/';
      folder += part;
      folders.push_back(folder);
    }
    // Every mount of one hierarchy shows the same files: the first that shows the path will do.
    return folders;
  }
  return {};
}

// A quota in CPUs: quota over period, both above 0; nothing for "max", v1's -1 and garbage.
std::optional<double> cpusOf(std::string_view quotaText, std::string_view periodText) {
  const auto quota = ParseCgroupNumber(quotaText);
  const auto period = ParseCgroupNumber(periodText);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// One folder's quota: v2 "QUOTA PERIOD" in cpu.max.
std::optional<double> v2Quota(const std::string& folder) {
  const auto text = ReadCgroupFile(folder + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = split(*text, ' ');
  if (fields.size() != 2) return std::nullopt;
  return cpusOf(fields[0], fields[1]);
}

// One folder's quota: v1 microseconds per period, in two files.
std::optional<double> v1Quota(const std::string& folder) {
  const auto quota = ReadCgroupFile(folder + "/cpu.cfs_quota_us");
  const auto period = ReadCgroupFile(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpusOf(*quota, *period);
}

std::optional<double> cpuQuotaUnder(const std::string& root) {
  const CgroupFolders folders = FindCgroupFolders(root, "cpu");
  std::optional<double> smallest;
  const auto take = [&](std::optional<double> quota) {
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
  };
  // A controller sits in one hierarchy only: whichever has the files sets the quota.
  for (const std::string& folder : folders.v2)
    take(v2Quota(folder));
  for (const std::string& folder : folders.v1)
    take(v1Quota(folder));
  return smallest;
}

}  // namespace

CgroupFolders FindCgroupFolders(std::string root, std::string_view v1Controller) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.pop_back();
  const CgroupMounts mounts = readMounts(root, v1Controller);
  const CgroupPaths paths = readPaths(root, v1Controller);
  return {foldersOf(root, mounts.v2, paths.v2), foldersOf(root, mounts.v1, paths.v1)};
}

std::optional<std::string> ReadCgroupFile(const std::string& path) {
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

std::optional<std::uint64_t> ParseCgroupNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> ProcessCpuQuotaUnder(const std::string& root) {
  // Only memory can run out here (std::bad_alloc): then the quota is not known.
  try {
    return cpuQuotaUnder(root);
  } catch (...) {
    return std::nullopt;
  }
}

std::size_t CpusWithinQuota(std::size_t affinity, std::optional<double> quota) {
  affinity = std::max<std::size_t>(affinity, 1);
  // Compared before the conversion, which a quota of more CPUs than size_t counts would overflow.
  if (!quota || !(*quota < static_cast<double>(affinity))) return affinity;
  return std::max<std::size_t>(static_cast<std::size_t>(std::ceil(*quota)), 1);
}

}  // namespace lib::os
