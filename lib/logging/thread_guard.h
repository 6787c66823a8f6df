// What ends the process when a thread fails in a way nobody handles: an exception that escapes
// a thread's body, or a call of std::terminate. Either way the fatal line names the thread and
// the failure, and the exit status is 1, so that a failure that cannot happen explains itself
// if it ever does.
#pragma once

#include <exception>
#include <string_view>

namespace lib::logging {

// Names the calling thread for the fatal lines below ("serve thread", "worker thread", ...);
// where must outlive the thread (a literal).
void NameThread(std::string_view where);

// Writes "uncaught exception on the <thread>: <what>" for the exception being handled, or the
// one given, as the fatal line, and ends the process with exit status 1.
[[noreturn]] void FatalEscape(std::exception_ptr e = std::current_exception());

// Installs the process's terminate handler, which writes "terminate called on the <thread>:
// <what>" (the exception in flight, if any) as the fatal line and ends with exit status 1.
void FatalOnTerminate();

// Runs body as the thread named where: an exception that escapes it ends the process through
// FatalEscape. For the body of every thread the program starts.
template <class F>
void GuardThread(std::string_view where, F&& body) noexcept {
  NameThread(where);
  try {
    body();
  } catch (...) {
    FatalEscape();
  }
}

}  // namespace lib::logging
