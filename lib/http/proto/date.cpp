/*
 * Builds the date text by hand from chrono's UTC calendar parts and fixed English names, so
 * neither locale nor time zone affects it. CurrentHttpDate reuses its thread's last text until the
 * second changes.
 */
#include "lib/http/proto/date.h"

#include <chrono>

namespace lib::http {
namespace {

// Indexed by weekday::c_encoding, where Sunday is 0.
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// v must be below 100; 7 gives "07".
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void FormatHttpDate(std::time_t t, char (&out)[kHttpDateLength]) {
  using namespace std::chrono;
  const sys_seconds secs{seconds{t}};
  // floor rounds towards the past, so the time of day is never negative: t = -1 falls on the day
  // before the epoch, at 23:59:59.
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  const unsigned wd = weekday{day}.c_encoding();
  const unsigned yr = static_cast<unsigned>(static_cast<int>(ymd.year())) % 10000;

  char* p = out;
  for (int i = 0; i < 3; ++i)
    *p++ = kDays[wd][i];
  *p++ = ',';
  *p++ = ' ';
  put2(p, static_cast<unsigned>(ymd.day()));
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i)
    *p++ = kMonths[static_cast<unsigned>(ymd.month()) - 1][i];
  *p++ = ' ';
  // Two digits at a time: 1994 gives 19, then 94.
  put2(p, yr / 100);
  put2(p + 2, yr % 100);
  p += 4;
  *p++ = ' ';
  put2(p, static_cast<unsigned>(hms.hours().count()));
  p[2] = ':';
  put2(p + 3, static_cast<unsigned>(hms.minutes().count()));
  p[5] = ':';
  put2(p + 6, static_cast<unsigned>(hms.seconds().count()));
  p += 8;
  for (char c : std::string_view(" GMT"))
    *p++ = c;
}

std::string_view CurrentHttpDate() {
  // Per thread, so the request path takes no lock; re-formatted when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[kHttpDateLength];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    FormatHttpDate(now, text);
    cachedSecond = now;
  }
  // The length is explicit because text has no terminating null.
  return {text, kHttpDateLength};
}

}  // namespace lib::http
