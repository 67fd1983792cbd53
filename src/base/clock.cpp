/*
 * Turns nanosecond instants into Timestamps that carry a UTC offset, and formats them as RFC 3339
 * text or as the clock event's string. toLocal asks localtime_r for the offset in force at that
 * instant. The RFC 3339 formatters shift the instant by that stored offset and break it down with
 * gmtime_r, so they print the saved offset rather than the machine's current zone. formatClock
 * instead breaks its seconds down in the machine's zone directly.
 */
#include "base/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvelle {

// Example: -1 ns gives -((1 + 999999999) / 1000000000) = -1, the second before the epoch; plain
// truncating division would give 0.
std::int64_t Timestamp::unixSeconds() const {
  // Floor division so instants before 1970 keep the right second.
  return unixNanos >= 0 ? unixNanos / 1000000000 : -((-unixNanos + 999999999) / 1000000000);
}

Timestamp toLocal(std::int64_t unixNanos) {
  Timestamp t;
  t.unixNanos = unixNanos;
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is seconds east of UTC, the same sign as offsetSeconds, and it is the offset in
  // force at that instant, so daylight saving is included.
  t.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

Timestamp nowLocal() {
  auto now = std::chrono::system_clock::now();
  return toLocal(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

static std::string dateTimePart(const Timestamp& t, char sep) {
  // Adding the offset before gmtime_r yields the wall-clock fields of the stored zone. For
  // example, 08:05:03 UTC with offset 3600 prints 09:05:03.
  std::time_t local = static_cast<std::time_t>(t.unixSeconds() + t.offsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

static std::string offsetPart(int off, bool zForUTC) {
  // Both RFC 3339 formatters pass true, so a zero offset prints "Z" rather than "+00:00".
  if (off == 0 && zForUTC) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  char buf[16];
  // Example: offset -19800 gives sign '-', a = 19800, hours 19800/3600 = 5 and minutes
  // (19800/60)%60 = 30, so "-05:30"; leftover seconds are not shown.
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

static std::string fractionPart(const Timestamp& t) {
  // frac always lies in 0..999999999 because unixSeconds floors. For -1 ns it is -1 -
  // (-1000000000) = 999999999.
  std::int64_t frac = t.unixNanos - t.unixSeconds() * 1000000000;
  if (frac == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
  // Example: 500000000 prints ".500000000" and trims to ".5". The loop stops at a non-zero digit,
  // which must exist since frac is not zero.
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string formatRFC3339(const Timestamp& t) { return dateTimePart(t, 'T') + offsetPart(t.offsetSeconds, true); }

std::string formatRFC3339Nano(const Timestamp& t) {
  return dateTimePart(t, 'T') + fractionPart(t) + offsetPart(t.offsetSeconds, true);
}

std::string formatClock(std::int64_t unixSeconds) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_zone ? tm.tm_zone : "UTC");
  return buf;
}

}  // namespace corvelle
