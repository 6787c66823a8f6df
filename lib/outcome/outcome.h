// What an operation that can fail at run time returns: an Outcome (success, or a failure of one
// kind with the text operators read), or a Result<T> (a value, or the Outcome of its failure).
// The one way the code reports a failure: exceptions are left for memory exhaustion (caught
// where a connection or a worker can give up alone), and only main ends the process for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lib {

// The kinds of failure; each caller that acts on a kind names it here.
enum class Failure : std::uint8_t {
  kNone,          // success
  kServerClosed,  // serving ended because a graceful stop began: the expected end, not a fault
  kBadAddress,    // a listen address that cannot be used as written
  kListen,        // the system refused to resolve, bind or listen
  kBadRoute,      // a route pattern or handler refused at registration (a programming error)
  kStopTimedOut,  // a stop's deadline came before its connections closed
  kSystem,        // another call to the operating system failed (its code in SystemCode)
};

class [[nodiscard]] Outcome {
 public:
  Outcome() = default;  // success
  Outcome(Failure kind, std::string text, int systemCode = 0)
      : kind_(kind), systemCode_(systemCode), text_(std::move(text)) {}
  // A failed call to the operating system, by its error number (errno, or a Windows code),
  // with the text that names it.
  static Outcome System(int code, std::string text) {
    return {Failure::kSystem, std::move(text), code};
  }

  bool Ok() const { return kind_ == Failure::kNone; }
  Failure Kind() const { return kind_; }
  // The system's error number behind a failure, or 0.
  int SystemCode() const { return systemCode_; }
  // What operators read of the failure, "" on success.
  const std::string& Text() const { return text_; }

 private:
  Failure kind_ = Failure::kNone;
  int systemCode_ = 0;
  std::string text_;
};

// A value, or the Outcome of the failure that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit both, so that a function returns its value or a failure's Outcome alike.
  Result(T value) : value_(std::move(value)) {}
  Result(Outcome failed) : outcome_(std::move(failed)) {}

  bool Ok() const { return value_.has_value(); }
  const Outcome& outcome() const { return outcome_; }
  // The value; only on success.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Outcome outcome_;
};

}  // namespace lib
