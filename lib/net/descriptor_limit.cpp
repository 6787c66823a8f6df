#include "lib/net/descriptor_limit.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace lib::net {

void RaiseDescriptorLimit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace lib::net
