/*
 * Lifts the soft RLIMIT_NOFILE to the hard one, which needs no privilege.
 */
#include <sys/resource.h>

#include "lib/os/descriptor_limit.h"

namespace lib::os {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace lib::os
