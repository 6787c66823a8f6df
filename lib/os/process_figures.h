// What the operating system tells of this process: CPU time, resident memory, descriptors and
// start time, for an operator's scrape. A figure the system does not give is left empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lib::os {

struct ProcessFigures {
  std::optional<std::chrono::nanoseconds> cpuTime;  // user and system time
  std::optional<std::uint64_t> residentBytes;
  // Open descriptors (Linux), or handles (Windows); and the most the process may open.
  std::optional<std::uint64_t> openDescriptors;
  std::optional<std::uint64_t> maxDescriptors;
  std::optional<std::chrono::nanoseconds> startTime;  // since the Unix epoch
};

// Reads the figures now; cheap enough for a scrape, not meant for the request path.
ProcessFigures ReadProcessFigures();

}  // namespace lib::os
