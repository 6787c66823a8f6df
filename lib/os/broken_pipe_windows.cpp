#include "lib/os/broken_pipe.h"

namespace lib::os {

// A write to a closed socket fails with an error there; there is no signal to ignore.
void IgnoreBrokenPipe() {}

}  // namespace lib::os
