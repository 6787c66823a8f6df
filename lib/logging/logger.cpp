#include "lib/logging/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lib::logging {
namespace {

constexpr int kStandardError = 2;

std::mutex outputMutex;
std::atomic<int> outputFd{kStandardError};

// --- Platform: the only calls that differ on Windows. ---

#if defined(_WIN32)

// Hands the whole line to fd's handle in one call so lines of concurrent callers never
// interleave, and byte for byte: the C runtime's text mode would turn each LF into CR LF.
// A failed or short write is dropped: a logger has nowhere to report its own failure.
void writeOut(int fd, const char* data, std::size_t size) {
  const HANDLE h = fd == kStandardError ? ::GetStdHandle(STD_ERROR_HANDLE)
                                        : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const DWORD n =
      static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  ::WriteFile(h, data, n, &written, nullptr);
}

// The local time now, or UTC when the local time zone cannot be applied.
std::tm brokenDownNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (::localtime_s(&t, &now) != 0 && ::gmtime_s(&t, &now) != 0) t = std::tm{};
  return t;
}

// Ends the process with status, skipping what ExitProcess would still run: no DLL is told of
// the exit, so none can wait on a lock that a thread ended mid-way held. (Under Wine,
// ExitProcess while another thread is ending is sometimes turned into a SIGKILL, losing the
// status.)
[[noreturn]] void endProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // only if the system refused the first
}

#else

// Hands the whole line to fd in one call so lines of concurrent callers never interleave.
// A failed or short write is dropped: a logger has nowhere to report its own failure.
void writeOut(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);  // interrupted before any byte went out: nothing is lost
}

// The local time now, or UTC when the local time zone cannot be applied.
std::tm brokenDownNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (::localtime_r(&now, &t) == nullptr && ::gmtime_r(&now, &t) == nullptr) t = std::tm{};
  return t;
}

[[noreturn]] void endProcess(int status) {
  std::_Exit(status);
}

#endif

// --- Line assembly. ---

// Appends v in decimal, zero-filled to at least width digits (a sign goes before the zeros).
void appendPadded(std::string& out, long long v, int width) {
  char buf[24];
  const char* const end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  const char* digits = buf;
  if (*digits == '-') {
    out.push_back('-');
    ++digits;
  }
  for (auto n = end - digits; n < width; ++n)
    out.push_back('0');
  out.append(digits, end);
}

// "YYYY/MM/DD HH:MM:SS ": no fraction of a second and no zone marker.
void appendTimestamp(std::string& out, const std::tm& t) {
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
  const std::tm now = brokenDownNow();
  // Reused per thread so steady-state logging allocates nothing.
  thread_local std::string line;
  line.clear();
  AppendLine(line, now, format, std::span<const Arg>(args.begin(), args.size()));
  {
    std::lock_guard lock(outputMutex);
    writeOut(outputFd.load(std::memory_order_relaxed), line.data(), line.size());
  }
  if (line.capacity() > kMaxKeptLineBufferBytes) std::string().swap(line);
}

void Fatal(std::string_view message) {
  const std::tm now = brokenDownNow();
  std::string line;
  appendTimestamp(line, now);
  line.append(message);
  endLine(line);
  // Ends the process while holding the lock, so no other line can follow this one.
  std::lock_guard lock(outputMutex);
  writeOut(outputFd.load(std::memory_order_relaxed), line.data(), line.size());
  endProcess(1);
}

void ExitNow(int status) {
  std::fflush(stderr);
  endProcess(status);
}

void SetOutput(int fd) {
  outputFd.store(fd, std::memory_order_relaxed);
}

}  // namespace lib::logging
