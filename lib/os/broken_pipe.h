// Writes to a peer that has gone must fail with an error, not end the process.
#pragma once

namespace lib::os {

// Makes a write to a closed socket or pipe (standard error included) return an error instead
// of raising SIGPIPE. Call once at process start. Nothing to do where no such signal exists.
void IgnoreBrokenPipe();

}  // namespace lib::os
