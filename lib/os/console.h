// What the line logger needs of the system: a whole line written in one call, the local time,
// and an end of the process that runs nothing more.
#pragma once

#include <cstddef>
#include <ctime>

namespace lib::os {

// The descriptor of standard error.
inline constexpr int kStandardError = 2;

// Hands size bytes to fd in one call, byte for byte, so that lines of concurrent writers never
// interleave. A failed or short write is dropped: a logger has nowhere to report its own.
void WriteWhole(int fd, const char* data, std::size_t size);

// The broken-down local time of now, or UTC when the local time zone cannot be applied.
std::tm LocalTimeNow();

// Ends the process with status at once: no destructor, no atexit handler, no thread waited for.
[[noreturn]] void EndProcess(int status);

}  // namespace lib::os
