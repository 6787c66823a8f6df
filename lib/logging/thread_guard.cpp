#include "lib/logging/thread_guard.h"

#include <string>

#include "lib/logging/logger.h"

namespace lib::logging {
namespace {

thread_local std::string_view threadName = "unnamed thread";

std::string textOf(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

[[noreturn]] void onTerminate() {
  Fatal("terminate called on the " + std::string(threadName) + ": " +
        textOf(std::current_exception()));
}

}  // namespace

void NameThread(std::string_view where) {
  threadName = where;
}

void FatalEscape(std::exception_ptr e) {
  Fatal("uncaught exception on the " + std::string(threadName) + ": " + textOf(e));
}

void FatalOnTerminate() {
  std::set_terminate(onTerminate);
}

}  // namespace lib::logging
