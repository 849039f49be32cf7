/*
 * Converts between Time and civil dates, and formats and parses RFC 3339. Time holds Unix seconds
 * in UTC, nanoseconds, and an offset in seconds that only shifts the displayed fields. Day counts
 * use proleptic Gregorian arithmetic with day 0 at 1970-01-01, and floor division keeps instants
 * before the epoch correct. ToCivil adds the offset to get local fields. ParseRFC3339 subtracts
 * the parsed offset from the local reading and keeps that offset so the time formats back the same
 * way.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <limits>

namespace modulon {

namespace {
constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, while this rounds down: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Howard Hinnant's civil_from_days.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01, so each leap day falls at the end of a computed year.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Computed years run from March to February, so January and February belong to the next civil
  // year.
  if (m <= 2) ++y;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Input that is too short fails instead of reading past the end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, because the table is indexed without a check.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count with the previous year; DaysFromCivil(1970, 1, 1) yields 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  constexpr int64_t kNano = 1'000'000'000;
  int64_t sec = unix + d.count() / kNano;
  // % keeps the sign of d, so ns can leave [0, 1e9) by up to one second either way: 200 ms plus
  // -500 ms gives -300 ms, which becomes 700 ms with one second borrowed.
  int64_t ns = nsec + d.count() % kNano;
  if (ns < 0) {
    ns += kNano;
    --sec;
  } else if (ns >= kNano) {
    ns -= kNano;
    ++sec;
  }
  return Time{sec, static_cast<int32_t>(ns), offset};
}

std::chrono::nanoseconds Elapsed(const Time& from, const Time& to) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kNano = 1'000'000'000;
  // Whole seconds apart beyond this cannot be told in nanoseconds.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNano - 1;
  const int64_t sec = to.unix - from.unix;  // both lie within years 1..9999: no overflow
  // Instants more than about 292 years apart saturate instead of overflowing.
  if (sec > kLimit) return ns::max();
  if (sec < -kLimit) return ns::min();
  return ns(sec * kNano + (int64_t{to.nsec} - from.nsec));
}

Time FromCivilUTC(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec) {
  // hour, minute and second are not range-checked here; hour 25 simply rolls into the next day.
  return Time{DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second, nsec, 0};
}

CivilTime ToCivil(const Time& t) {
  // Local wall time: an offset of +3600 at unix 0 gives 01:00 on 1970-01-01.
  const int64_t local = t.unix + t.offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  // yday counts from 1 for January 1.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Result<std::string> FormatRFC3339(const Time& t) {
  const CivilTime c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    return Fail(fmt::format("year {} is outside the range 0 to 9999", c.year));
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    // Nine digits with the trailing zeros stripped: 500000000 ns writes ".5" and 123000 ns writes
    // ".000123".
    std::string frac = fmt::format("{:09}", c.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int32_t off = t.offset < 0 ? -t.offset : t.offset;
    // An offset of -19800 writes "-05:30"; any leftover seconds of the offset are dropped.
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: {}", s, why));
  };
  int y, mo, d, h, mi, se;
  // Fields sit at fixed positions (year 0 to 3, month 5 to 6, day 8 to 9), and each length check
  // comes before the separator it guards.
  if (!Digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, mo) || s.size() < 8 ||
      s[7] != '-' || !Digits(s, 8, 2, d)) {
    return bad("cannot parse the date");
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return bad("missing the time of day");
  if (!Digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !Digits(s, 14, 2, mi) || s.size() < 17 ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad("cannot parse the time of day");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (d < 1 || d > DaysInMonth(y, mo)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but ignored, so the value is cut, not rounded:
      // ".1234567899" gives 123456789 ns.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing digits after the decimal point");
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the form +HH:MM or -HH:MM is accepted: "+05:30" gives 19800 and "-00:30" gives -1800.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad("cannot parse the zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing the zone offset");
  }
  if (pos != s.size()) return bad("extra text after the time");
  Time t = FromCivilUTC(y, mo, d, h, mi, se, nsec);
  // The local reading minus the offset gives UTC: 10:00+02:00 becomes 08:00 UTC.
  t.unix -= offset;
  // Only years 1 to 9999 can be stored and written back.
  if (const int64_t utcYear = ToCivil(t).year; utcYear < 1 || utcYear > 9999) {
    return bad(fmt::format("year {} in UTC is outside the range 1 to 9999", utcYear));
  }
  t.offset = offset;
  return t;
}

}  // namespace modulon
