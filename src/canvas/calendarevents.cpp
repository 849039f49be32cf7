// Copying a period into the user's Canvas calendar, one all-day event per day.
#include <fmt/format.h>

#include <cstdlib>

#include "canvas/canvas.h"
#include "common/crypto.h"
#include "common/time.h"

namespace modulon::canvas {

namespace {

// Parses a run of ASCII digits into out. An empty s gives true with out 0, and any other character
// gives false. Callers pass fixed widths of two or four digits, so out cannot overflow.
bool Digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The date in the first ten characters of text ("2020-05-04T22:30:00+02:00"
// reads as 2020-05-04), taken as a calendar date in UTC.
std::optional<CivilDate> ParseDate(std::string_view text) {
  // Only the first ten characters are read; any time or offset after them is ignored.
  if (text.size() < 10) return std::nullopt;
  const std::string_view d = text.substr(0, 10);
  int y, m, day;
  if (d[4] != '-' || d[7] != '-' || !Digits(d.substr(0, 4), y) || !Digits(d.substr(5, 2), m) ||
      !Digits(d.substr(8, 2), day)) {
    return std::nullopt;
  }
  // Impossible dates are refused, such as a 31st in a 30-day month or year 0000.
  if (y < 1 || m < 1 || m > 12 || day < 1 || day > DaysInMonth(y, m)) return std::nullopt;
  return CivilDate{y, m, day};
}

}  // namespace

int64_t daysBetween(const CivilDate& a, const CivilDate& b) {
  return std::llabs(DaysFromCivil(b.year, b.month, b.day) - DaysFromCivil(a.year, a.month, a.day));
}

Result<int64_t> CalendarDays(std::string_view start, std::string_view stop) {
  const auto first = ParseDate(start);
  if (!first)
    return Fail(fmt::format("Canvas.CalendarEventPost: start {:?} is no date (year-month-day)", start));
  const auto last = ParseDate(stop);
  if (!last)
    return Fail(fmt::format("Canvas.CalendarEventPost: stop {:?} is no date (year-month-day)", stop));
  // Both ends count: 2020-05-04 to 2020-05-06 are 2 days apart, so 3 events.
  return daysBetween(*first, *last) + 1;
}

Status Client::CalendarEventPost(int64_t userID, const std::string& start, const std::string& stop,
                                 const std::string& title, const std::string& description) const {
  auto days = CalendarDays(start, stop);
  if (!days) return Fail(std::move(days.error()));
  // Checked before any request is sent, so a period that is too long creates no event at all.
  if (*days > kMaxCalendarDays) {
    return Fail(fmt::format("Canvas.CalendarEventPost: {} days are more than {}", *days, kMaxCalendarDays));
  }
  // Known to be valid, since CalendarDays has already parsed the same text.
  const auto first = ParseDate(start);
  const int64_t n = *days - 1;
  const int64_t day0 = DaysFromCivil(first->year, first->month, first->day);
  for (int64_t i = 0; i <= n; ++i) {
    // Each day number goes back to a date through the Unix time of its midnight in UTC, which
    // crosses month and year ends: the day after 2020-01-31 is 2020-02-01.
    const CivilTime c = ToCivil(Time::FromUnix((day0 + i) * 86400));
    const std::string day = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);

    httpclient::Request req;
    req.method = "POST";
    req.url = baseurl + "/calendar_events?" +
              httpclient::EncodeForm({{"calendar_event[all_day]", "true"},
                                      {"calendar_event[context_code]", fmt::format("user_{}", userID)},
                                      {"calendar_event[description]", description},
                                      {"calendar_event[end_at]", day},
                                      {"calendar_event[start_at]", day},
                                      {"calendar_event[title]", title}});
    // An empty multipart form: no parts, only the closing boundary.
    const std::string boundary = crypto::HexEncode(crypto::RandomBytes(30));
    // The boundary is 60 hex characters from 30 random bytes, drawn afresh for each request.
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = "\r\n--" + boundary + "--\r\n";

    // One request per day. The first failure stops the loop, and the events already created stay
    // in the calendar.
    auto resp = client->Do(req);
    if (!resp) return Fail(std::move(resp.error()));
    if (resp->status < 200 || resp->status > 299) {
      return Fail(fmt::format("Canvas.CalendarEventPost: Canvas said {}", resp->statusLine));
    }
  }
  return {};
}

}  // namespace modulon::canvas
