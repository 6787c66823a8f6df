// The process-wide line logger: timestamped lines on standard error, each written whole.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <ratio>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/logging/duration_text.h"

namespace lib::logging {

// Room an operand has for text it makes itself: any 64-bit integer or duration fits.
inline constexpr std::size_t kArgInlineBytes = kDurationTextMaxBytes;

// A line buffer that grew beyond this many bytes is dropped after its write, not kept.
inline constexpr std::size_t kMaxKeptLineBufferBytes = 64 * 1024;

// Integer types an operand may be. Character and bool types are left out on purpose: a char
// printing as a number would surprise, and any pointer converts to bool.
template <class T>
concept IntegerOperand = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                         !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                         !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// One operand of a log format, held as its default text form. Text operands are viewed, not
// copied, so they must outlive the logging call (a temporary in the call's argument list does).
class Arg {
 public:
  // Text prints unchanged; a null pointer prints as (null).
  Arg(const char* s) : external_(s != nullptr ? std::string_view(s) : std::string_view("(null)")) {}
  Arg(std::string_view s) : external_(s) {}
  Arg(const std::string& s) : external_(s) {}

  // Integers print in decimal.
  template <IntegerOperand T>
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      setSigned(static_cast<long long>(v));
    } else {
      setUnsigned(static_cast<unsigned long long>(v));
    }
  }

  // Durations print like 5ms or 1.5s; one beyond the range of 64-bit nanoseconds prints as
  // the nearest end of that range.
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d) {
    setDuration(saturatingNanoseconds(d));
  }

  // The operand's text; views into this Arg, or into the caller's text for text operands.
  std::string_view text() const {
    return owned_ ? std::string_view(inline_, ownedSize_) : external_;
  }

 private:
  template <class Rep, class Period>
  static std::chrono::nanoseconds saturatingNanoseconds(std::chrono::duration<Rep, Period> d) {
    using Ns = std::chrono::nanoseconds;
    using Scale = std::ratio_divide<Period, std::nano>;
    // 2^63 is exact in long double; every count at or beyond it saturates.
    constexpr long double kLimit = 9223372036854775808.0L;
    const long double ns = static_cast<long double>(d.count()) * Scale::num / Scale::den;
    if (std::isnan(ns)) return Ns::zero();
    if (ns >= kLimit) return Ns::max();
    if (ns <= -kLimit) return Ns::min();
    if constexpr (std::is_floating_point_v<Rep>) {
      return Ns(static_cast<Ns::rep>(ns));
    } else {
      return std::chrono::duration_cast<Ns>(d);
    }
  }

  void setSigned(long long v);
  void setUnsigned(unsigned long long v);
  void setDuration(std::chrono::nanoseconds d);

  std::string_view external_;
  bool owned_ = false;
  unsigned char ownedSize_ = 0;
  char inline_[kArgInlineBytes] = {};
};

// Writes one log line to standard error: the local time, one space, and format with each %s
// and %v replaced by the next operand's text (%% writes %; any other verb letter also takes an
// operand). A verb without an operand writes "%!v(MISSING)" with its own letter, a % that ends
// the format "%!(NOVERB)", and surplus operands "%!(EXTRA a, b)". Safe from any thread.
void Log(std::string_view format, std::initializer_list<Arg> args = {});

// As above, for operands passed one by one.
template <class... A>
void Log(std::string_view format, const A&... args) {
  Log(format, {Arg(args)...});
}

// Writes message as one log line (no verbs are expanded) and ends the process with exit status
// 1 at once: no destructor and no atexit handler runs.
[[noreturn]] void Fatal(std::string_view message);

// Ends the process at once with status, as Fatal does but without a line: no destructor and no
// atexit handler runs, and no thread is waited for. Log lines written before it are all out.
[[noreturn]] void ExitNow(int status);

// Appends to out the whole line for the broken-down local time t: "YYYY/MM/DD HH:MM:SS ",
// the formatted message, and a line feed unless the message already ends with one.
void AppendLine(std::string& out, const std::tm& t, std::string_view format,
                std::span<const Arg> args);

// Sends later lines to fd instead of standard error (2). For tests only; the caller keeps fd
// open while lines may be written to it.
void SetOutput(int fd);

}  // namespace lib::logging
