#pragma once
// Points in time with nanosecond precision over the whole range of years 1 to
// 9999 (std::chrono nanoseconds cannot reach year 1, the zero time).
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace modulon {

struct Time {
  // Seconds since the Unix epoch (UTC) of 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix = kZeroUnix;  // whole seconds since the Unix epoch, UTC
  int32_t nsec = 0;          // 0 .. 999'999'999
  int32_t offset = 0;        // zone offset east of UTC in seconds; display only

  bool IsZero() const { return unix == kZeroUnix && nsec == 0; }

  static Time Now();  // the wall clock, in UTC
  static Time FromUnix(int64_t sec, int32_t nsec = 0) { return Time{sec, nsec, 0}; }

  Time UTC() const { return Time{unix, nsec, 0}; }
  Time AddSeconds(int64_t s) const { return Time{unix + s, nsec, offset}; }
  // The instant d later (earlier for a negative d), in the same zone.
  Time Add(std::chrono::nanoseconds d) const;

  // Instants compare regardless of the zone they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.unix == b.unix && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix <=> b.unix; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// How long after from the instant to lies (negative when before), saturated at
// the range of std::chrono::nanoseconds (about 292 years either way).
std::chrono::nanoseconds Elapsed(const Time& from, const Time& to);

// Calendar fields of a time as shown in its zone.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nsec;
  int yday;  // day of the year, 1 for January 1
};
CivilTime ToCivil(const Time& t);
// Builds the instant of a calendar date and time given in UTC.
Time FromCivilUTC(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  int32_t nsec = 0);
int64_t DaysFromCivil(int64_t y, int m, int d);
bool IsLeapYear(int64_t y);
int DaysInMonth(int64_t y, int m);

// RFC 3339 with the fraction of a second trimmed of trailing zeros (none when
// zero), "Z" for a zero offset, otherwise +hh:mm. Fails for a year outside 0..9999.
Result<std::string> FormatRFC3339(const Time& t);
// Accepts RFC 3339 date-time text: date "T" time, optional fraction, "Z" or an
// offset, for an instant whose year in UTC lies from 1 to 9999.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace modulon
