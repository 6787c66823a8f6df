#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/os/console.h"

namespace lib::os {

void WriteWhole(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);  // interrupted before any byte went out: nothing is lost
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (::localtime_r(&now, &t) == nullptr && ::gmtime_r(&now, &t) == nullptr) t = std::tm{};
  return t;
}

void EndProcess(int status) {
  std::_Exit(status);
}

}  // namespace lib::os
