#pragma once
// Times as the program shows and stores them. A Timestamp keeps the instant and
// the UTC offset it was observed in, so "09:05:03+01:00" survives a round trip.
#include <cstdint>
#include <string>

namespace corvelle {

struct Timestamp {
  std::int64_t unixNanos = 0;  // nanoseconds since 1970-01-01 UTC
  int offsetSeconds = 0;       // east of UTC
  bool operator==(const Timestamp&) const = default;
  bool isZero() const { return unixNanos == 0 && offsetSeconds == 0; }
  std::int64_t unixSeconds() const;
};

// Current time in the machine's local zone.
Timestamp nowLocal();
// The same instant in the machine's local zone.
Timestamp toLocal(std::int64_t unixNanos);

// RFC 3339 to the second: 2025-01-14T09:05:03+01:00 ("Z" for UTC).
std::string formatRFC3339(const Timestamp& t);
// RFC 3339 with the fraction of the second when it is not zero (trailing zeros dropped).
std::string formatRFC3339Nano(const Timestamp& t);
// The clock event's text: "Tue, 14 Jan 2025 09:05:03 CET" in local time.
std::string formatClock(std::int64_t unixSeconds);

}  // namespace corvelle
