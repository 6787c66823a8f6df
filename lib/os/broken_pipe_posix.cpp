/*
 * Ignores SIGPIPE for the whole process, so such a write returns EPIPE.
 */
#include <csignal>

#include "lib/os/broken_pipe.h"

namespace lib::os {

void IgnoreBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace lib::os
