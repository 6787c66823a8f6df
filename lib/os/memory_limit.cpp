#include "lib/os/memory_limit.h"

#include <optional>
#include <vector>

#include "lib/os/cgroup.h"

namespace lib::os {
namespace {

// cgroup v1 reports "no limit" as the largest page count times the page size; anything from
// 2^62 up is that, whatever the page size.
constexpr std::uint64_t kV1Unlimited = std::uint64_t{1} << 62;

// A limit as a decimal count of bytes; "max" and garbage are no limit. So is 0, which no running
// process can be under and which would read as "unknown".
std::optional<std::uint64_t> parseLimit(const std::string& text, bool v1) {
  const auto value = ParseCgroupNumber(text);
  if (!value || *value == 0) return std::nullopt;
  if (v1 && *value >= kV1Unlimited) return std::nullopt;
  return value;
}

// The smallest limit that file sets in any of the folders.
std::optional<std::uint64_t> smallestLimit(const std::vector<std::string>& folders,
                                           const char* file, bool v1) {
  std::optional<std::uint64_t> smallest;
  for (const std::string& folder : folders) {
    const auto text = ReadCgroupFile(folder + '/' + file);
    const auto limit = text ? parseLimit(*text, v1) : std::nullopt;
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  }
  return smallest;
}

MemoryLimit limitUnder(const std::string& root) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  const auto fits = [&](const std::optional<std::uint64_t>& limit) {
    return limit && (physical == 0 || *limit <= physical);
  };
  const CgroupFolders folders = FindCgroupFolders(root, "memory");
  if (const auto v2 = smallestLimit(folders.v2, "memory.max", false); fits(v2)) {
    return {*v2, MemorySource::kCgroup};
  }
  if (const auto v1 = smallestLimit(folders.v1, "memory.limit_in_bytes", true); fits(v1)) {
    return {*v1, MemorySource::kCgroup};
  }
  return PhysicalMemoryLimit();
}

}  // namespace

MemoryLimit PhysicalMemoryLimit() {
  const std::uint64_t physical = PhysicalMemoryBytes();
  if (physical == 0) return {};
  return {physical, MemorySource::kPhysical};
}

MemoryLimit ProcessMemoryLimitUnder(const std::string& root) {
  // Only memory can run out here (std::bad_alloc); a caller sizing a budget wants an answer.
  try {
    return limitUnder(root);
  } catch (...) {
    return PhysicalMemoryLimit();
  }
}

}  // namespace lib::os
