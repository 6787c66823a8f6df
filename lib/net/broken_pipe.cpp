#include "lib/net/broken_pipe.h"

#include <csignal>

namespace lib::net {

void IgnoreBrokenPipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace lib::net
