// Retrying Canvas's throttling answers over a scripted client: which answers
// are tried again, how long the pauses asked for are, what comes back and
// what the log says. Nothing sleeps: the pauses are recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "canvas/throttle.h"
#include "logcapture/log_capture.h"
#include "mocks/mock_datastore.h"

namespace modulon::canvas {
namespace {

using modulon::testing::MockDoer;
using std::chrono::milliseconds;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The query string lets the log tests check that only scheme, host and path reach a log line,
// since their expected lines end at /modules.
constexpr char kModulesURL[] = "https://canvas.test/api/v1/courses/7/modules?include=items&per_page=100";
// Canvas's throttling text in a 403 body; the first test's cases append a try number so the
// returned answer can be told apart from earlier ones.
constexpr char kRateLimited[] = "403 Forbidden (Rate Limit Exceeded)";

// The status line is made from the number alone, so the tests match on status, body and headers,
// never on that line's wording.
httpclient::Response Answer(int status, std::string body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpclient::Response r;
  r.status = status;
  r.statusLine = std::to_string(status) + " Status";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

httpclient::Request Req(std::string method, std::string url) {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A transport error in place of an answer; the cases expect it back unchanged and recognise it by
// its connection reset text.
Result<httpclient::Response> TransportFailure() {
  return Fail("Get \"https://canvas.test/api/v1/courses/7/modules\": connection reset");
}

// A ThrottleRetry over a MockDoer that hands out the scripted answers in turn
// and records the requests it gets; the pacing records the pauses asked for
// and draws the same jitter every time.
class ThrottleRetryTest : public ::testing::Test {
 protected:
  // Each call installs the default action again; every jitter draw returns the given value, 0.3
  // unless a test asks otherwise.
  ThrottleRetry Retrying(double jitter = 0.3) {
    ON_CALL(*doer_, Do(_))
        .WillByDefault([this](const httpclient::Request& req) -> Result<httpclient::Response> {
          seen_.push_back(req);
          // Beyond the script a success, so that a try too many shows in the result too.
          if (script_.empty()) return Answer(200, "beyond the script");
          auto next = std::move(script_.front());
          script_.pop_front();
          return next;
        });
    // Allowing any number of calls keeps gmock from flagging the calls; the number of tries is
    // checked through seen_ instead.
    EXPECT_CALL(*doer_, Do(_)).Times(::testing::AnyNumber());
    // Pauses are recorded rather than slept, so the durations can be compared exactly and no test
    // waits.
    return ThrottleRetry(doer_, Pacing{.sleep = [this](milliseconds d) { pauses_.push_back(d); },
                                       .jitter = [jitter] { return jitter; }});
  }

  std::shared_ptr<MockDoer> doer_ = std::make_shared<MockDoer>();
  // Answers still to hand out, front first; each test fills it before calling Do.
  std::deque<Result<httpclient::Response>> script_;
  std::vector<httpclient::Request> seen_;
  // Pauses asked for, in order; in every case below there is one fewer of them than there are
  // tries.
  std::vector<milliseconds> pauses_;
  testing::LogCapture log_;
};

TEST_F(ThrottleRetryTest, WhichAnswersAreRetriedAndWhatComesBack) {
  // Builds a Retry-After header from raw text, so the cases can feed it padded, dated, negative or
  // oversized values.
  const auto ra = [](std::string v) {
    return std::vector<std::pair<std::string, std::string>>{{"Retry-After", v}};
  };
  // The cases set out the rules. A 429 is retried, and so is a 403 whose body holds the rate-limit
  // text in any letter case, at most twice. Other answers and transport failures come back at
  // once. A Retry-After in whole seconds replaces the backoff. A retry goes ahead only if the
  // pauses so far plus the next fit within 10 s: 10 then 0 passes, while 6 then 5, or 9 then the
  // 1.6 s backoff, stop after one retry.
  struct Case {
    std::string name;
    std::string method;
    std::vector<Result<httpclient::Response>> answers;
    // How many requests reached the doer, counting the one whose answer comes back.
    size_t tries;
    std::vector<milliseconds> pauses;
    // The answer expected back, by status and body; status 0 for the transport failure.
    int status;
    std::string body;
  };
  // Jitter 0.3: the backoff pauses are 0.8 s and 1.6 s.
  const std::vector<Case> cases = {
      {"429 then 200", "GET", {Answer(429, "t1"), Answer(200, "ok")}, 2, {milliseconds(800)}, 200, "ok"},
      {"Rate Limit Exceeded three times",
       "GET",
       {Answer(403, std::string(kRateLimited) + " 1"), Answer(403, std::string(kRateLimited) + " 2"),
        Answer(403, std::string(kRateLimited) + " 3"), Answer(200, "ok")},
       3,
       {milliseconds(800), milliseconds(1600)},
       403,
       std::string(kRateLimited) + " 3"},
      {"429 three times",
       "GET",
       {Answer(429, "t1"), Answer(429, "t2"), Answer(429, "t3"), Answer(200)},
       3,
       {milliseconds(800), milliseconds(1600)},
       429,
       "t3"},
      {"rate limit in any letter case",
       "GET",
       {Answer(403, "rate limit exceeded"), Answer(200, "ok")},
       2,
       {milliseconds(800)},
       200,
       "ok"},
      {"plain 403", "GET", {Answer(403, "forbidden"), Answer(200, "ok")}, 1, {}, 403, "forbidden"},
      {"401", "GET", {Answer(401, "expired"), Answer(200, "ok")}, 1, {}, 401, "expired"},
      {"404", "GET", {Answer(404, "gone"), Answer(200, "ok")}, 1, {}, 404, "gone"},
      {"500", "GET", {Answer(500, "oops"), Answer(200, "ok")}, 1, {}, 500, "oops"},
      {"503 with Retry-After", "GET", {Answer(503, "busy", ra("1")), Answer(200, "ok")}, 1, {}, 503, "busy"},
      {"transport failure", "GET", {TransportFailure(), Answer(200, "ok")}, 1, {}, 0, ""},
      {"429 then transport failure",
       "GET",
       {Answer(429), TransportFailure(), Answer(200, "ok")},
       2,
       {milliseconds(800)},
       0,
       ""},
      {"429 then 500",
       "GET",
       {Answer(429), Answer(500, "oops"), Answer(200, "ok")},
       2,
       {milliseconds(800)},
       500,
       "oops"},
      {"Retry-After honoured",
       "GET",
       {Answer(429, "t1", ra("3")), Answer(200, "ok")},
       2,
       {milliseconds(3000)},
       200,
       "ok"},
      {"Retry-After 0",
       "GET",
       {Answer(429, "t1", ra("0")), Answer(200, "ok")},
       2,
       {milliseconds(0)},
       200,
       "ok"},
      {"Retry-After with blanks",
       "GET",
       {Answer(429, "t1", ra(" 2 ")), Answer(200, "ok")},
       2,
       {milliseconds(2000)},
       200,
       "ok"},
      {"Retry-After on a 403 Rate Limit Exceeded",
       "GET",
       {Answer(403, kRateLimited, ra("4")), Answer(200, "ok")},
       2,
       {milliseconds(4000)},
       200,
       "ok"},
      {"Retry-After longer than the pause budget",
       "GET",
       {Answer(429, "t1", ra("11")), Answer(200, "ok")},
       1,
       {},
       429,
       "t1"},
      {"Retry-After beyond int64",
       "GET",
       {Answer(429, "t1", ra("99999999999999999999999")), Answer(200, "ok")},
       1,
       {},
       429,
       "t1"},
      {"Retry-After using up the budget exactly",
       "GET",
       {Answer(429, "t1", ra("10")), Answer(429, "t2", ra("0")), Answer(200, "ok")},
       3,
       {milliseconds(10000), milliseconds(0)},
       200,
       "ok"},
      {"the second pause beyond what is left",
       "GET",
       {Answer(429, "t1", ra("6")), Answer(429, "t2", ra("5")), Answer(200, "ok")},
       2,
       {milliseconds(6000)},
       429,
       "t2"},
      {"backoff beyond what is left",
       "GET",
       {Answer(429, "t1", ra("9")), Answer(429, "t2"), Answer(200, "ok")},
       2,
       {milliseconds(9000)},
       429,
       "t2"},
      {"Retry-After as a date counts as absent",
       "GET",
       {Answer(429, "t1", ra("Wed, 21 Oct 2015 07:28:00 GMT")), Answer(200, "ok")},
       2,
       {milliseconds(800)},
       200,
       "ok"},
      {"negative Retry-After counts as absent",
       "GET",
       {Answer(429, "t1", ra("-5")), Answer(200, "ok")},
       2,
       {milliseconds(800)},
       200,
       "ok"},
      {"POST retried on 429",
       "POST",
       {Answer(429), Answer(201, "created")},
       2,
       {milliseconds(800)},
       201,
       "created"},
      {"POST not retried on 500", "POST", {Answer(500, "oops"), Answer(201, "created")}, 1, {}, 500, "oops"},
  };
  // Each case starts from its own answers with seen_ and pauses_ emptied, so counts from the
  // previous case do not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.assign(c.answers.begin(), c.answers.end());
    seen_.clear();
    pauses_.clear();
    // A new ThrottleRetry for each case, built over the shared mock and the freshly filled script.
    auto retrying = Retrying();

    httpclient::Request req = Req(c.method, kModulesURL);
    // POST carries a multipart body so the loop below can show that each retry sends the same body
    // as the first try.
    req.body = c.method == "POST" ? "\r\n--b--\r\n" : "";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
    auto got = retrying.Do(req);

    // A try too many would show here, since the doer answers 200 beyond the script.
    EXPECT_EQ(seen_.size(), c.tries);
    EXPECT_EQ(pauses_, c.pauses);
    // Status 0 marks the transport-failure cases, where the error itself, not an answer, must come
    // back.
    if (c.status == 0) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr("connection reset"));
    } else {
      // Prints the error message when an answer was expected but an error came back.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
    // Every try is the request as given.
    for (const auto& r : seen_) {
      EXPECT_EQ(r.method, req.method);
      EXPECT_EQ(r.url, req.url);
      EXPECT_EQ(r.headers, req.headers);
      EXPECT_EQ(r.body, req.body);
    }
  }
}

// The expected pauses fit a first backoff of 0.5 s plus the jitter times 1 s, doubled for the
// second retry: 0.3 gives 0.8 s and 1.6 s, and 0.999 gives 1.499 s and 2.998 s.
TEST_F(ThrottleRetryTest, BackoffDoublesAndJitterSpreadsIt) {
  struct Case {
    double jitter;
    std::vector<milliseconds> pauses;
  };
  // Jitter -3.0 behaves as 0 and 7.0 as 1, so the first pause stays between 0.5 s and 1.5 s before
  // doubling.
  const std::vector<Case> cases = {
      {0.0, {milliseconds(500), milliseconds(1000)}},
      {0.5, {milliseconds(1000), milliseconds(2000)}},
      {0.999, {milliseconds(1499), milliseconds(2998)}},
      // Draws outside [0, 1) from a faulty source stay within the bounds.
      {-3.0, {milliseconds(500), milliseconds(1000)}},
      {7.0, {milliseconds(1500), milliseconds(3000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    // Two 429s then a 200 use both retries, so both pauses are recorded and the call still
    // succeeds.
    script_ = {Answer(429), Answer(429), Answer(200)};
    pauses_.clear();
    auto retrying = Retrying(c.jitter);
    auto got = retrying.Do(Req("GET", kModulesURL));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(pauses_, c.pauses);
  }
}

// The POST carries a bearer token and private text in its query; the log may name only the method
// and the URL up to its path.
TEST_F(ThrottleRetryTest, EachRetryIsLoggedOnceWithoutTheCredentials) {
  // The second answer's header name is in lower case yet is shown in the log line under its usual
  // spelling, and its Retry-After of 2 s replaces the 1.6 s backoff.
  script_ = {Answer(429, "", {{"X-Rate-Limit-Remaining", "0.0"}}),
             Answer(403, kRateLimited, {{"x-rate-limit-remaining", "-12.5"}, {"Retry-After", "2"}}),
             Answer(429, "", {{"X-Rate-Limit-Remaining", "0"}})};
  auto retrying = Retrying();
  httpclient::Request req = Req("POST", "https://canvas.test/api/v1/calendar_events?x=1");
  req.url += "&title=private";
  req.headers = {{"Authorization", "Bearer access-secret"}};
  auto got = retrying.Do(req);
  ASSERT_TRUE(got);
  // The third answer is a 429 but both retries are spent, so it comes back as an answer, not as an
  // error.
  EXPECT_EQ(got->status, 429);
  // Two retries, two lines; the third answer ends the call and is the caller's to report.
  EXPECT_THAT(log_.Messages(),
              ElementsAre("Canvas throttled POST https://canvas.test/api/v1/calendar_events (429, "
                          "X-Rate-Limit-Remaining 0.0): retry 1 of 2 in 0.8 s",
                          "Canvas throttled POST https://canvas.test/api/v1/calendar_events (403, "
                          "X-Rate-Limit-Remaining -12.5): retry 2 of 2 in 2.0 s"));
  // Neither the Authorization value nor the query string may reach the captured log text.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("access-secret")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("private")));
}

TEST_F(ThrottleRetryTest, LogLineShowsTheRemainingBudgetAsCanvasSentIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string line;
  };
  // The query of kModulesURL is left out of every expected line.
  const std::string prefix = "Canvas throttled GET https://canvas.test/api/v1/courses/7/modules";
  // The remaining count appears as the raw header text, so 599.25 stays 599.25; a value that is
  // not a number is quoted with its newline escaped, keeping the entry on one line.
  const std::vector<Case> cases = {
      {{}, prefix + " (429): retry 1 of 2 in 0.8 s"},
      {{{"X-Rate-Limit-Remaining", "599.25"}},
       prefix + " (429, X-Rate-Limit-Remaining 599.25): retry 1 of 2 in 0.8 s"},
      // A value that is no number cannot break the line.
      {{{"X-Rate-Limit-Remaining", "0\nforged line"}},
       prefix + " (429, X-Rate-Limit-Remaining \"0\\nforged line\"): retry 1 of 2 in 0.8 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    // One retry then success, so exactly one line is expected.
    script_ = {Answer(429, "", c.headers), Answer(200)};
    auto retrying = Retrying();
    ASSERT_TRUE(retrying.Do(Req("GET", kModulesURL)));
    EXPECT_THAT(log_.Messages(), ElementsAre(c.line));
  }
}

// A plain 403, a 429 whose 60 s Retry-After exceeds the 10 s budget, and a 200 each end the call
// on the first try, so none logs.
TEST_F(ThrottleRetryTest, NoLineWithoutARetry) {
  // Each answer is copied into the script, so the loop variable stays readable for the failure
  // message after Do.
  for (auto answer : {Answer(403, "forbidden"), Answer(429, "", {{"Retry-After", "60"}}), Answer(200)}) {
    log_.Clear();
    script_ = {answer};
    auto retrying = Retrying();
    ASSERT_TRUE(retrying.Do(Req("GET", kModulesURL)));
    EXPECT_THAT(log_.Messages(), ::testing::IsEmpty()) << answer.status;
  }
}

}  // namespace
}  // namespace modulon::canvas
