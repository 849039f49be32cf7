// Calendar events created at the fake Canvas, one per day.
#include <gtest/gtest.h>

#include <set>

#include "canvas/canvas.h"
#include "fakecanvas/fake_canvas.h"
#include "httpclient/httpclient.h"
#include "oauth2/oauth2.h"
#include "tokenstorage/tokenstorage.h"

namespace modulon::canvas {
namespace {

using testing::Answer;
using testing::FakeCanvas;
using testing::Late;

constexpr const char* kEvents = "/api/v1/calendar_events";

struct Calendar : ::testing::Test {
  FakeCanvas canvas;
  Client client;

  Calendar() {
    canvas.AddAccessToken("tok");
    auto storage = std::make_shared<tokenstorage::TokenStorage>(
        nullptr, oauth2::Token{"tok", "Bearer", "", Time{}}, [](const oauth2::Token&) { return Status{}; });
    client = Client{canvas.base_url(), std::make_shared<oauth2::AuthorizingClient>(
                                           storage, std::make_shared<httpclient::Client>())};
  }

  // Each recorded event must start and end on the same day, so one all-day event stands for one
  // day; the list keeps the events' order, so the comparisons below also check the sequence of
  // days.
  std::vector<std::string> Days() {
    std::vector<std::string> out;
    for (auto& e : canvas.CalendarEvents()) {
      EXPECT_EQ(e["calendar_event[start_at]"], e["calendar_event[end_at]"]);
      out.push_back(e["calendar_event[start_at]"]);
    }
    return out;
  }
};

// The span counts both ends. Leap 2020 gains 29 February, while 2021 goes from 28 February
// straight to 1 March. The offset case is read by the date written in each text, 4 and 5 May. When
// stop comes before start, the count is still the days between plus one, 10 to 7 giving four, but
// the events run forward from the start: 10 to 13 March.
TEST_F(Calendar, OneAllDayEventPerDayFromTheStartOnward) {
  struct Case {
    std::string start, stop;
    std::vector<std::string> days;
  };
  const std::vector<Case> cases = {
      {"2020-05-04", "2020-05-04", {"2020-05-04"}},
      {"2020-02-28", "2020-03-01", {"2020-02-28", "2020-02-29", "2020-03-01"}},
      {"2021-02-28", "2021-03-01", {"2021-02-28", "2021-03-01"}},
      {"2019-12-31", "2020-01-01", {"2019-12-31", "2020-01-01"}},
      {"2020-05-04T22:30:00+02:00", "2020-05-05T00:30:00Z", {"2020-05-04", "2020-05-05"}},
      {"2021-03-10", "2021-03-07", {"2021-03-10", "2021-03-11", "2021-03-12", "2021-03-13"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.start + " .. " + tc.stop);
    // Events are read back from the recorded requests, so clearing them keeps earlier cases'
    // events out of Days() and out of the loop below.
    canvas.ClearRequests();
    auto st = client.CalendarEventPost(42, tc.start, tc.stop, "Lab", "Bring notes");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(Days(), tc.days);
    for (auto& e : canvas.CalendarEvents()) {
      // The six fields are context_code, all_day, title, description, start_at and end_at, so
      // nothing else may be sent.
      EXPECT_EQ(e.size(), 6u);
      EXPECT_EQ(e["calendar_event[context_code]"], "user_42");
      EXPECT_EQ(e["calendar_event[all_day]"], "true");
      EXPECT_EQ(e["calendar_event[title]"], "Lab");
      EXPECT_EQ(e["calendar_event[description]"], "Bring notes");
    }
  }
}

// A two-day span gives two posts. The first post's target carries start_at and end_at both as the
// first day. The query keys are in sorted order with brackets percent-encoded, and an empty
// description is still sent as a key with an empty value.
TEST_F(Calendar, EachRequestIsAPostWithSortedQueryAndAnEmptyMultipartBody) {
  ASSERT_TRUE(client.CalendarEventPost(42, "2020-01-01", "2020-01-02", "T", ""));
  const auto seen = canvas.Requests("POST", kEvents);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[0].target,
      "/api/v1/calendar_events?calendar_event%5Ball_day%5D=true&calendar_event%5Bcontext_code%5D=user_42"
      "&calendar_event%5Bdescription%5D=&calendar_event%5Bend_at%5D=2020-01-01"
      "&calendar_event%5Bstart_at%5D=2020-01-01&calendar_event%5Btitle%5D=T");
  std::set<std::string> boundaries;
  for (const auto& r : seen) {
    const std::string ct = r.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(ct.starts_with(prefix)) << ct;
    const std::string boundary = ct.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    // The body is only the closing delimiter of a multipart form with no parts.
    EXPECT_EQ(r.body, "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    boundaries.insert(boundary);
  }
  EXPECT_EQ(boundaries.size(), 2u);  // a fresh boundary each time
}

// The title mixes characters that are reserved in a query with spaces, and the description holds
// raw non-ASCII bytes; both must come back byte for byte. A negative user id is formatted as is,
// giving "user_-7".
TEST_F(Calendar, TextsArriveIntact) {
  const std::string title = "Read chapter 3 & 4 = done? 100%";
  const std::string description = "a+b / c;d\xC3\xA5";
  ASSERT_TRUE(client.CalendarEventPost(-7, "2020-01-01", "2020-01-01", title, description));
  auto events = canvas.CalendarEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["calendar_event[title]"], title);
  EXPECT_EQ(events[0]["calendar_event[description]"], description);
  EXPECT_EQ(events[0]["calendar_event[context_code]"], "user_-7");
  // Spaces are encoded as '+' and reserved characters are percent-encoded, as in form encoding.
  EXPECT_NE(canvas.Requests().at(0).target.find(
                "calendar_event%5Btitle%5D=Read+chapter+3+%26+4+%3D+done%3F+100%25"),
            std::string::npos);
}

// Scripted answers are used in order, one per POST. The first two let their posts through, as
// Days() shows. The third answers 403, so of the five days 1 to 5 March only two are created and
// days four and five are never sent. The error carries the status line, not the JSON message.
TEST_F(Calendar, ARefusalStopsAtOnceWithItsStatusLine) {
  canvas.Script("POST", kEvents, Late(std::chrono::milliseconds(0)));
  canvas.Script("POST", kEvents, Late(std::chrono::milliseconds(0)));
  canvas.Script("POST", kEvents, Answer(403, R"({"errors":[{"message":"forbidden"}]})"));
  auto st = client.CalendarEventPost(42, "2020-03-01", "2020-03-05", "T", "D");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Canvas.CalendarEventPost: Canvas said 403 Forbidden");
  EXPECT_EQ(Days(), (std::vector<std::string>{"2020-03-01", "2020-03-02"}));
  EXPECT_EQ(canvas.Requests("POST", kEvents).size(), 3u);
}

// Every case must fail and send nothing, because a date must be four-digit year, two-digit month
// and two-digit day and must exist. The cases include 30 February, 29 February in a non-leap year,
// month 00 or 13, year 0000 and a sign in the day.
TEST_F(Calendar, ATextThatHoldsNoDateIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string start, stop;
  };
  for (const Case& tc :
       {Case{"2020-5-4", "2020-05-04"}, Case{"", "2020-05-04"}, Case{"2020-05-04", "2020-05"},
        Case{"2020-02-30", "2020-03-01"}, Case{"2021-02-29", "2021-03-01"}, Case{"2020-13-01", "2020-12-01"},
        Case{"2020-00-10", "2020-01-10"}, Case{"2020/01/01", "2020-01-02"}, Case{"abcdefghij", "2020-01-02"},
        Case{"0000-01-01", "2020-01-02"}, Case{"2020-01-01", "2020-01-+1"}}) {
    SCOPED_TRACE(tc.start + " .. " + tc.stop);
    auto st = client.CalendarEventPost(42, tc.start, tc.stop, "T", "D");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("Canvas.CalendarEventPost: ")) << st.error().message;
    EXPECT_NE(st.error().message.find("is no date"), std::string::npos) << st.error().message;
  }
  // The check runs once after the loop, so no case may have sent anything.
  EXPECT_TRUE(canvas.Requests().empty());
}

TEST_F(Calendar, AFailedRequestEndsTheOperationWithTheHTTPClientsError) {
  std::string base;
  {
    // The fake is destroyed at the closing brace, so its address no longer answers any request.
    FakeCanvas gone;
    base = gone.base_url();
  }
  // A plain HTTP client with no authorization is enough, because the request never reaches a
  // server.
  Client unreachable = Client{base, std::make_shared<httpclient::Client>()};
  auto st = unreachable.CalendarEventPost(42, "2020-01-01", "2020-01-03", "T", "D");
  ASSERT_FALSE(st);
  // base_url already ends in /api/v1, so the error shows base plus "/calendar_events", while
  // targets recorded at the fake show the full path.
  EXPECT_TRUE(st.error().message.starts_with("Post \"" + base + "/calendar_events?")) << st.error().message;
}

// CalendarDays counts both ends in either order. 2024 is a leap year, so 1 January to 31 December
// is 366 days, and running on to 1 January 2025 gives 367.
TEST(CalendarDays, CountsBothDaysAndRefusesTextsWithoutADate) {
  const struct {
    const char *start, *stop;
    int64_t days;  // 0: no date
  } cases[] = {
      {"2024-03-01", "2024-03-01", 1},   {"2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", 366},
      {"2024-12-31", "2024-01-01", 366}, {"2024-01-01", "2025-01-01", 367},
      {"2024-13-01", "2024-01-01", 0},   {"2024-01-01", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " .. " + c.stop);
    auto days = CalendarDays(c.start, c.stop);
    ASSERT_EQ(days.has_value(), c.days != 0);
    if (days) {
      EXPECT_EQ(*days, c.days);
    }
  }
}

// The cap is 366 days, one full leap year counted inclusively, so 367 is refused before any
// request.
TEST_F(Calendar, APeriodPastTheCapIsRefusedBeforeAnyRequest) {
  auto st = client.CalendarEventPost(42, "2024-01-01", "2025-01-01", "T", "D");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Canvas.CalendarEventPost: 367 days are more than 366");
  EXPECT_TRUE(canvas.Requests().empty());
}

// Unlike CalendarDays, daysBetween counts the days between without counting both ends, so equal
// dates give 0. The year 1900 is not a leap year but 2000 is. 2000 to 2010 is 3650 days plus the
// three leap days of 2000, 2004 and 2008, which gives 3653.
TEST(DaysBetween, CountsCalendarDaysInEitherOrder) {
  struct Case {
    CivilDate a, b;
    int64_t days;
  };
  for (const Case& tc : {Case{{2020, 5, 4}, {2020, 5, 4}, 0}, Case{{2020, 2, 28}, {2020, 3, 1}, 2},
                         Case{{2021, 2, 28}, {2021, 3, 1}, 1}, Case{{2019, 12, 31}, {2020, 1, 1}, 1},
                         Case{{2020, 1, 1}, {2021, 1, 1}, 366}, Case{{2021, 1, 1}, {2022, 1, 1}, 365},
                         Case{{1900, 2, 28}, {1900, 3, 1}, 1}, Case{{2000, 2, 28}, {2000, 3, 1}, 2},
                         Case{{2000, 1, 1}, {2010, 1, 1}, 3653}, Case{{1, 1, 1}, {9999, 12, 31}, 3652058}}) {
    EXPECT_EQ(daysBetween(tc.a, tc.b), tc.days);
    EXPECT_EQ(daysBetween(tc.b, tc.a), tc.days);
  }
}

}  // namespace
}  // namespace modulon::canvas
