/*
 * Builds each log line in memory, then hands it to the operating system in one call made under a
 * process-wide mutex. An Arg turns numbers and durations into text when it is constructed, so
 * formatting only pastes strings between the timestamp and the line end. Log and Fatal share the
 * timestamp and line-end steps, but Fatal skips verb expansion and ends the process with the mutex
 * still held.
 */
#include "lib/logging/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "lib/os/console.h"

namespace lib::logging {
namespace {

constexpr int kStandardError = os::kStandardError;

// Held for the write and not for formatting, so threads assemble their lines in parallel.
std::mutex outputMutex;
std::atomic<int> outputFd{kStandardError};

// --- Line assembly. ---

// Appends v in decimal, zero-filled to at least width digits (a sign goes before the zeros).
void appendPadded(std::string& out, long long v, int width) {
  // The longest value, LLONG_MIN, takes 20 characters, so to_chars cannot run out of room here.
  char buf[24];
  const char* const end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  const char* digits = buf;
  if (*digits == '-') {
    out.push_back('-');
    ++digits;
  }
  // The sign is not counted in width: 5 at width 4 gives 0005, -5 at width 2 gives -05, and 12345
  // at width 4 keeps its five digits.
  for (auto n = end - digits; n < width; ++n)
    out.push_back('0');
  out.append(digits, end);
}

// "YYYY/MM/DD HH:MM:SS ": no fraction of a second and no zone marker.
void appendTimestamp(std::string& out, const std::tm& t) {
  // tm_year counts from 1900; widening first keeps the addition from overflowing int.
  appendPadded(out, static_cast<long long>(t.tm_year) + 1900, 4);
  out.push_back('/');
  appendPadded(out, t.tm_mon + 1, 2);
  out.push_back('/');
  appendPadded(out, t.tm_mday, 2);
  out.push_back(' ');
  appendPadded(out, t.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, t.tm_min, 2);
  out.push_back(':');
  appendPadded(out, t.tm_sec, 2);
  out.push_back(' ');
}

// Operand text goes straight to out and is not scanned, so a % inside an operand stays as it is.
void appendMessage(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    if (percent + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[percent + 1];
    // Skips the % and its verb: in "100%% done" percent is 3, so scanning resumes at 5, before "
    // done".
    i = percent + 2;
    if (verb == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      // Every operand already holds its text, so every verb prints that text.
      out.append(args[next++].text());
    } else {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
    }
  }
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k != next) out.append(", ");
      out.append(args[k].text());
    }
    out.push_back(')');
  }
}

// Needs a non-empty out, since back() on an empty string is undefined; callers write the timestamp
// first.
void endLine(std::string& out) {
  if (out.back() != '\n') out.push_back('\n');
}

}  // namespace

void Arg::setSigned(long long v) {
  const char* const end = std::to_chars(inline_, inline_ + sizeof inline_, v).ptr;
  owned_ = true;
  ownedSize_ = static_cast<unsigned char>(end - inline_);
}

void Arg::setUnsigned(unsigned long long v) {
  const char* const end = std::to_chars(inline_, inline_ + sizeof inline_, v).ptr;
  // Makes text() view this object's own array, so a copied Arg never points into the original.
  owned_ = true;
  ownedSize_ = static_cast<unsigned char>(end - inline_);
}

void Arg::setDuration(std::chrono::nanoseconds d) {
  owned_ = true;
  ownedSize_ = static_cast<unsigned char>(FormatDurationTo(d, inline_));
}

void AppendLine(std::string& out, const std::tm& t, std::string_view format,
                std::span<const Arg> args) {
  appendTimestamp(out, t);
  appendMessage(out, format, args);
  endLine(out);
}

void Log(std::string_view format, std::initializer_list<Arg> args) {
  // Taken before waiting for the mutex, so the stamp tells when Log was called.
  const std::tm now = os::LocalTimeNow();
  // Reused per thread so steady-state logging allocates nothing.
  thread_local std::string line;
  line.clear();
  AppendLine(line, now, format, std::span<const Arg>(args.begin(), args.size()));
  {
    std::lock_guard lock(outputMutex);
    os::WriteWhole(outputFd.load(std::memory_order_relaxed), line.data(), line.size());
  }
  // clear() would keep the capacity; swapping with a temporary releases it.
  if (line.capacity() > kMaxKeptLineBufferBytes) std::string().swap(line);
}

void Fatal(std::string_view message) {
  const std::tm now = os::LocalTimeNow();
  std::string line;
  appendTimestamp(line, now);
  line.append(message);
  endLine(line);
  // Ends the process while holding the lock, so no other line can follow this one.
  std::lock_guard lock(outputMutex);
  os::WriteWhole(outputFd.load(std::memory_order_relaxed), line.data(), line.size());
  os::EndProcess(1);
}

void ExitNow(int status) {
  // Ending without exit handlers skips stdio's own flush, so pending bytes are pushed out here.
  std::fflush(stderr);
  os::EndProcess(status);
}

// A write already under way may still use the previous descriptor after this returns.
void SetOutput(int fd) {
  outputFd.store(fd, std::memory_order_relaxed);
}

}  // namespace lib::logging
