#include "tests/support/host_names.h"

namespace support {

// Windows answers for "localhost" itself, whatever its hosts file holds.
bool LocalhostResolves() {
  return true;
}

}  // namespace support
