/*
 * Tests LoggerMW, which runs the wrapped handler and then logs one line per request. The line
 * holds the client address, the method, the target up to its first "?", the protocol, the elapsed
 * seconds to five decimals and the X-Unique-ID value. A LogCapture collects the lines. The first
 * test injects a ManualClock that the inner handler advances, so the printed duration is exact.
 * The second uses the real clock and checks only the shape of the line.
 */
#include "loggermw.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "common/clock.h"
#include "common/log.h"
#include "http/response.h"
#include "logcapture/log_capture.h"

namespace modulon {
namespace {

class LoggerMWTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return log_.Lines(); }

  testing::LogCapture log_;
};

TEST_F(LoggerMWTest, WritesTheSixFieldsAfterTheHandler) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string proto;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds elapsed;
    std::string want;  // the line after the date and time
  };
  // The first X-Forwarded-For value is used whole, commas included. An empty one falls back to the
  // request's own address. 123456 µs rounds to 0.12346s, and a negative duration keeps its sign.
  // Without an ID the line ends in a space.
  const Case cases[] = {
      {"plain",
       "GET",
       "/en/app.js",
       "HTTP/1.1",
       {},
       milliseconds(0),
       "192.0.2.1:1234 GET /en/app.js HTTP/1.1 0.00000s "},
      {"query cut",
       "GET",
       "/?session=abc",
       "HTTP/1.1",
       {},
       milliseconds(2),
       "192.0.2.1:1234 GET / HTTP/1.1 0.00200s "},
      {"cut at first ?",
       "GET",
       "/a?b?c",
       "HTTP/1.0",
       {},
       milliseconds(0),
       "192.0.2.1:1234 GET /a HTTP/1.0 0.00000s "},
      {"forwarded list",
       "POST",
       "/lti/launch",
       "HTTP/1.1",
       {{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}, {"X-Forwarded-For", "10.0.0.1"}},
       std::chrono::milliseconds(1500),
       "203.0.113.7, 198.51.100.2 POST /lti/launch HTTP/1.1 1.50000s "},
      {"empty forwarded",
       "GET",
       "/",
       "HTTP/1.1",
       {{"X-Forwarded-For", ""}},
       milliseconds(0),
       "192.0.2.1:1234 GET / HTTP/1.1 0.00000s "},
      {"unique id",
       "PUT",
       "/api/planning/active",
       "HTTP/2.0",
       {{"X-Unique-ID", "req-77"}},
       std::chrono::microseconds(123456),
       "192.0.2.1:1234 PUT /api/planning/active HTTP/2.0 0.12346s req-77"},
      {"clock stepped back",
       "GET",
       "/",
       "HTTP/1.1",
       {},
       milliseconds(-250),
       "192.0.2.1:1234 GET / HTTP/1.1 -0.25000s "},
      {"target kept as sent",
       "GET",
       "/a%20b",
       "HTTP/1.1",
       {},
       milliseconds(0),
       "192.0.2.1:1234 GET /a%20b HTTP/1.1 0.00000s "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto r = http::NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    r->proto = c.proto;
    for (const auto& [k, v] : c.headers) r->headers.Add(k, v);
    bool ran = false;
    // The handler takes c.elapsed by the clock (or steps it back).
    auto clock = std::make_shared<ManualClock>(FromCivilUTC(2024, 6, 1, 9, 30, 0, 999'999'999));
    http::Handler h = LoggerMW(
        [&](http::Request&, http::ResponseWriter& w) {
          // The log must still be empty while the handler runs, which proves the line is written
          // afterwards.
          EXPECT_TRUE(Lines().empty()) << "the line comes after the handler";
          ran = true;
          // Advancing the shared clock inside the handler is what produces the elapsed time,
          // including negative ones.
          clock->Advance(c.elapsed);
          w.WriteHeader(204);
        },
        clock);
    http::BufferedResponse w;
    h(*r, w);
    EXPECT_TRUE(ran);
    EXPECT_EQ(w.status(), 204);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The date and time take exactly 20 characters, so substr(20) leaves the logged fields.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), c.want + "\n");
  }
}

TEST_F(LoggerMWTest, RealClockGivesFiveDecimals) {
  auto r = http::NewRequest("GET", "/");
  ASSERT_TRUE(r.has_value());
  http::BufferedResponse w;
  LoggerMW([](http::Request&, http::ResponseWriter&) {})(*r, w);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The expected shape ends with five decimals, "s", a space and the line feed, since no
  // X-Unique-ID is sent.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( GET / HTTP/1\.1 -?\d+\.\d{5}s \n$)"))) << lines[0];
}

}  // namespace
}  // namespace modulon
