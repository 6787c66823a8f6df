/*
 * Asks the system resolver whether "localhost" has an address.
 */
#include "tests/support/host_names.h"

#include <netdb.h>
#include <sys/socket.h>

namespace support {

bool LocalhostResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  // The list exists only after a successful lookup, so failure frees nothing.
  freeaddrinfo(found);
  return true;
}

}  // namespace support
