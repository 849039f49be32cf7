// The API frame and the handlers' decisions, over a scripted datastore and a
// scripted Canvas transport: refusals, failures and the order of checks.
#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "common/clock.h"
#include "http/response.h"
#include "logcapture/log_capture.h"
#include "mocks/mock_datastore.h"

namespace modulon::api {
namespace {

using modulon::testing::MockDatastore;
using modulon::testing::MockDoer;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;

// The largest int64. The constructor lists it among course 7's items, so a path identifier that
// saturates to it still passes the course check.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr char kCanvas[] = "http://canvas.test/api/v1";
// Thirty-two hex digits. SessionRefusals checks that it never reaches the log.
constexpr char kSessionID[] = "0123456789abcdef0123456789abcdef";
// The key under which the token storage pool files this user's storage.
constexpr char kTokenUserID[] = "fedcba9876543210fedcba9876543210";

// Builds a canned Canvas reply. statusLine is what error messages quote: 401 gives "Canvas said
// 401 Unauthorized" and 500 gives "Canvas said 500 Error".
httpclient::Response Answer(int status, std::string body) {
  httpclient::Response r;
  r.status = status;
  r.statusLine = status == 200   ? "200 OK"
                 : status == 401 ? "401 Unauthorized"
                                 : std::to_string(status) + " Error";
  r.body = std::move(body);
  return r;
}

// Any error other than ErrNoResult, which the handlers treat as a failure and not as a missing
// row.
Error DBError(std::string msg) { return Error(std::move(msg)); }

class ApiTest : public ::testing::Test {
 protected:
  // Wires API to an in-memory session store, a strict datastore mock, and an OAuth2 client. The
  // OAuth2 client and every Canvas call go through the same mocked doer and manual clock.
  ApiTest() {
    oauth2::Config conf{"client-id",
                        "client-secret",
                        "http://canvas.test/login/oauth2/auth",
                        "http://canvas.test/login/oauth2/token",
                        "https://tool.test/lti/checkOAuth2",
                        oauth2::CanvasScopes()};
    // Because doer_ is a StrictMock, any Canvas or token request that a test did not script fails
    // that test.
    api_ = std::make_unique<API>(store_, ds_, std::make_shared<oauth2::Client>(conf, doer_, clock_), kCanvas,
                                 doer_, clock_);
    // All handlers are mounted under /api/, so Serve targets must begin with it.
    api_->RegisterRoutes(root_.Subrouter("/api/"));
    // What the edits below name belongs to course 7, as a module list said.
    canvas::Module m;
    m.ID = 9;
    m.Items.emplace();
    // Module 9 lists items 5 and kMax. Edits naming those items, or module 9, are known to belong
    // to course 7 without a Canvas read.
    for (int64_t id : {int64_t{5}, kMax}) m.Items->emplace_back().ID = id;
    // Gives the catalog course 7's list, so Holds answers those identifiers without calling its
    // read.
    api_->courseCatalog().Remember(7, {m});
  }

  std::string Log() const { return log_.Text(); }

  // A session as a launch and the OAuth2 return leave it.
  void Launch(const std::string& roles, const std::string& courseID = "7", const std::string& userID = "42") {
    // Replaces the whole record, so a test may call Launch again to change roles or the course
    // within one test.
    store_->Session(kSessionID)->Update([&](session::Record& r) {
      // The identifiers go through ParseIntSaturating, so ContextIntegersSaturateAndDefaultToZero
      // can launch with arbitrary strings.
      r = session::Record{
          .tokenUserID = kTokenUserID,
          .userID = ParseIntSaturating(userID),
          .courseID = ParseIntSaturating(courseID),
          .roles = roles,
          .courseCode = "DA1234",
          .courseName = "Data & <Algorithms>",
          .token = oauth2::Token{
              .AccessToken = "access-secret", .TokenType = "Bearer", .RefreshToken = "refresh-secret"}};
    });
  }

  // Serves a request through the router as the server would, Content-Type
  // derived from the body where the handler set none.
  http::BufferedResponse Serve(const std::string& method, const std::string& target,
                               std::optional<std::string> auth = std::string("KS ") + kSessionID,
                               std::string body = "", std::optional<std::string> contentType = std::nullopt) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r);
    // nullopt sends no header, while "" sends an empty one; SessionRefusals uses both and expects
    // the same refusal.
    if (auth) r->headers.Set("Authorization", *auth);
    if (contentType) r->headers.Set("Content-Type", *contentType);
    http::BufferedResponse w;
    root_.ServeHTTP(*r, w);
    // Finish runs before status, headers or body are read, so they hold their final values.
    w.Finish();
    return w;
  }

  // Calls a handler directly with a context of our choosing.
  using Method = void (API::*)(http::Request&, http::ResponseWriter&, const RequestContext&) const;
  // Skips the router and SessionMW: the handler receives a fixed context for course 7 and user 42.
  // vars stand in for path parameters, and roles decides the instructor checks.
  http::BufferedResponse Call(Method m, std::string body = "", std::map<std::string, std::string> vars = {},
                              const std::string& roles = "Instructor") {
    http::Request r;
    r.body = std::move(body);
    for (auto& [k, v] : vars) r.vars[k] = v;
    // The Canvas client uses doer_, so a handler's own Canvas reads and the catalog reads are
    // scripted on the same mock.
    RequestContext ctx{canvas::Client{kCanvas, doer_}, 7, "DA1234", "Data", 42, roles};
    http::BufferedResponse w;
    (api_.get()->*m)(r, w, ctx);
    w.Finish();
    return w;
  }

  // A fixed start instant; session idleness in IdleSessionsAndTokenStoragesLeaveAfterTwelveHours
  // is measured from it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FromCivilUTC(2024, 9, 2, 8));
  std::shared_ptr<session::MemorySessionStore> store_ = std::make_shared<session::MemorySessionStore>(clock_);
  // Strict: any datastore call a test did not expect fails it. This is how the tests prove that
  // nothing was written.
  std::shared_ptr<StrictMock<MockDatastore>> ds_ = std::make_shared<StrictMock<MockDatastore>>();
  std::shared_ptr<StrictMock<MockDoer>> doer_ = std::make_shared<StrictMock<MockDoer>>();
  http::Router root_;
  std::unique_ptr<API> api_;
  // Collects everything logged since the fixture began. Tests slice off the earlier length to see
  // only one request's lines.
  testing::LogCapture log_;
};

// Plain errors carry their text plus a newline, as text/plain with nosniff.
void ExpectPlainError(const http::BufferedResponse& w, int status, const std::string& text) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), text + "\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

// The headers the API frame adds to every answer of a route it matched, refusals included.
void ExpectFrameHeaders(const http::BufferedResponse& w) {
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(w.headers().Get("Pragma"), "no-cache");
  EXPECT_EQ(w.headers().Get("Expires"), "0");
}

// ---- the frame ----

TEST_F(ApiTest, SessionRefusals) {
  // Besides the launched session, two more are stored: one with a token user but no token, and one
  // whose token lacks a refresh token. Both are refused like unknown identifiers.
  Launch("Instructor");
  store_->Session("00000000000000000000000000000001")->Update([](session::Record& r) {
    r.tokenUserID = kTokenUserID;
  });
  store_->Session("00000000000000000000000000000002")->Update([](session::Record& r) {
    r.tokenUserID = kTokenUserID;
    r.token = oauth2::Token{.AccessToken = "a", .TokenType = "Bearer"};  // no refresh token
  });
  // Taken before the loop, to show that no refused request created a session.
  const size_t sessions = store_->Size();

  struct Case {
    std::optional<std::string> auth;
    std::string body;
    std::string log;
  } cases[] = {
      {std::nullopt, "authorization failed", "Missing Authorization header. Denying access."},
      {"", "authorization failed", "Missing Authorization header. Denying access."},
      {"KS", "wrong authorization type", "Authorization header is wrong type"},
      {std::string("ks ") + kSessionID, "wrong authorization type", "Authorization header is wrong type"},
      {std::string("Bearer ") + kSessionID, "wrong authorization type", "Authorization header is wrong type"},
      {"KS ffffffffffffffffffffffffffffffff", "invalid session", "missing token data in session"},
      {"KS ", "invalid session", "missing token data in session"},
      {std::string("KS  ") + kSessionID, "invalid session", "missing token data in session"},
      {"KS 00000000000000000000000000000001", "invalid session", "missing token data in session"},
      {"KS 00000000000000000000000000000002", "invalid session", "missing token data in session"},
  };
  // Each case must give a 401 with the frame headers and the expected log line, and the session
  // identifier must never appear in the log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.value_or("<no header>"));
    const std::string before = Log();
    auto w = Serve("GET", "/api/ltiinfo", c.auth);
    ExpectPlainError(w, 401, c.body);
    ExpectFrameHeaders(w);
    // Only the lines this request added.
    const std::string logged = Log().substr(before.size());
    EXPECT_THAT(logged, HasSubstr(c.log));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr(kSessionID)));
  }
  // Identifiers that no launch produced leave nothing behind.
  EXPECT_EQ(store_->Size(), sessions);
  // The launched session shares kTokenUserID, but no request in this test succeeded, so the pool
  // holds no storage for it.
  EXPECT_EQ(api_->tokenStoragePool().TokenStorageByTokenID(kTokenUserID), nullptr);
}

// What the server runs on its worker pool: the routes that call MySQL or
// Canvas, and those only for a session SessionMW lets through. Asking logs
// nothing and creates no session.
TEST_F(ApiTest, OnlyAValidSessionOnABlockingRouteBlocks) {
  // Blocks is asked of the router directly; nothing is served.
  Launch("Instructor");
  const std::string ok = std::string("KS ") + kSessionID;
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> auth;
    std::optional<std::string> contentType;
    bool blocks;
  } cases[] = {
      {"GET", "/api/ltiinfo", ok, std::nullopt, false},
      {"GET", "/api/ltiinfo", std::nullopt, std::nullopt, false},
      {"GET", "/api/modules", ok, std::nullopt, true},
      {"GET", "/api/categories", ok, std::nullopt, true},
      {"GET", "/api/planning", ok, std::nullopt, true},
      {"PUT", "/api/planning/active", ok, "application/json", true},
      {"DELETE", "/api/moduleitem/5/activity/category/3", ok, std::nullopt, true},
      {"POST", "/api/moduleitem/5/calendarEvent", ok, "application/json", true},
      {"GET", "/api/modules", std::nullopt, std::nullopt, false},
      {"GET", "/api/modules", "Bearer x", std::nullopt, false},
      {"GET", "/api/modules", "KS ffffffffffffffffffffffffffffffff", std::nullopt, false},
      {"PUT", "/api/planning/active", "KS ffffffffffffffffffffffffffffffff", "application/json", false},
      {"PUT", "/api/planning/active", ok, std::nullopt, false},  // no route takes it
      {"GET", "/api/nothing", ok, std::nullopt, false},
  };
  // Compared after the loop: asking Blocks must not create sessions.
  const size_t sessions = store_->Size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.auth.value_or("<no header>"));
    auto r = http::NewRequest(c.method, c.target);
    ASSERT_TRUE(r);
    if (c.auth) r->headers.Set("Authorization", *c.auth);
    if (c.contentType) r->headers.Set("Content-Type", *c.contentType);
    // Per the cases, the answer is true only for a matched route that reaches MySQL or Canvas with
    // a valid session. ltiinfo, a wrong scheme, an unknown session, a PUT without Content-Type and
    // an unknown path all give false.
    EXPECT_EQ(root_.Blocks(*r), c.blocks);
  }
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(store_->Size(), sessions);
}

// A token storage once held its session for the life of the process, so no
// launched session ever expired.
TEST_F(ApiTest, IdleSessionsAndTokenStoragesLeaveAfterTwelveHours) {
  // The first successful request creates the one token storage.
  Launch("Instructor");
  ASSERT_EQ(Serve("GET", "/api/ltiinfo").status(), 200);
  ASSERT_EQ(api_->tokenStoragePool().Size(), 1u);

  // Eleven hours is within the twelve-hour limit, and this request counts as use again.
  clock_->Advance(std::chrono::hours(11));  // still in use
  ASSERT_EQ(Serve("GET", "/api/ltiinfo").status(), 200);

  // Twenty-three hours after the start, but only twelve after the last use, which is enough to
  // count as idle.
  clock_->Advance(std::chrono::hours(12));
  // "another" is unknown; the lookup only serves to give the store a chance to drop idle sessions.
  EXPECT_EQ(store_->Find("another"), nullptr);  // any later call lets the store look
  EXPECT_EQ(store_->Size(), 0u);
  // The pool's storage leaves together with its session.
  EXPECT_EQ(api_->tokenStoragePool().TokenStorageByTokenID("another"), nullptr);
  EXPECT_EQ(api_->tokenStoragePool().Size(), 0u);
  // The launched session is gone, so its identifier is refused.
  EXPECT_EQ(Serve("GET", "/api/ltiinfo").status(), 401);
}

// Unmatched requests get the router's plain 404 and no frame headers. The cases cover a trailing
// slash, a non-numeric identifier, an unknown method, and a PUT whose Content-Type is missing or
// has a charset parameter.
TEST_F(ApiTest, RequestsTheRoutesDoNotTakeFallThrough) {
  Launch("Instructor");
  struct Case {
    std::string method, target;
    std::optional<std::string> contentType;
  } cases[] = {
      {"GET", "/api/modules/", std::nullopt},
      {"PUT", "/api/module/abc/instruction", "application/json"},
      {"OPTIONS", "/api/ltiinfo", std::nullopt},
      {"POST", "/api/ltiinfo", std::nullopt},
      {"PUT", "/api/planning/active", std::nullopt},
      {"PUT", "/api/planning/active", "application/json; charset=utf-8"},
      {"DELETE", "/api/moduleitem/5/activity/category/x", std::nullopt},
      {"GET", "/api/unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = Serve(c.method, c.target, std::string("KS ") + kSessionID, "true", c.contentType);
    ExpectPlainError(w, 404, "404 page not found");
    EXPECT_FALSE(w.headers().Has("Access-Control-Allow-Origin"));
  }
}

// Per these cases, a user counts as an instructor when "instructor" appears anywhere in the roles,
// ignoring case. "Instructorish" and "INSTRUCTOR" qualify; "Instruct" does not.
TEST_F(ApiTest, LaunchInfoByRoles) {
  struct Case {
    std::string roles;
    bool instructor;
  } cases[] = {
      {"Learner", false},
      {"", false},
      {"Instructor", true},
      {"urn:lti:role:ims/lis/Learner,urn:lti:role:ims/lis/INSTRUCTOR", true},
      {"TeachingAssistantInstructorish", true},
      {"Instruct", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    Launch(c.roles);
    auto w = Serve("GET", "/api/ltiinfo");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    ExpectFrameHeaders(w);
    EXPECT_EQ(w.body(), std::string("{\n  \"course_code\": \"DA1234\",\n  \"course_name\": \"Data \\u0026 "
                                    "\\u003cAlgorithms\\u003e\",\n  \"is_instructor\": ") +
                            (c.instructor ? "true" : "false") + "\n}");
  }
}

// A sign is allowed, values beyond range clamp to the int64 limits, and anything else, including a
// trailing space or a lone "-", gives 0. The parsed value is what PlanningByCourseID receives.
TEST_F(ApiTest, ContextIntegersSaturateAndDefaultToZero) {
  struct Case {
    std::string courseID;
    int64_t want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", kMax},
      {"abc", 0},
      {"", 0},
      {"7 ", 0},
      {"-", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.courseID);
    Launch("Learner", c.courseID);
    // A planning with no activation time answers "{}".
    EXPECT_CALL(*ds_, PlanningByCourseID(c.want)).WillOnce(Return(datastore::Planning{}));
    auto w = Serve("GET", "/api/planning");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{}");
    ::testing::Mock::VerifyAndClearExpectations(ds_.get());
  }
}

TEST_F(ApiTest, OneTokenStoragePerUserAndItsTokenOnCanvasRequests) {
  Launch("Instructor");
  // An instructor still gets modules when no planning exists. Canvas answers [] so no instruction
  // reads follow.
  EXPECT_CALL(*ds_, PlanningByCourseID(7)).Times(2).WillRepeatedly(Return(std::unexpected(ErrNoResult())));
  std::vector<httpclient::Request> sent;
  EXPECT_CALL(*doer_, Do(_)).Times(2).WillRepeatedly([&](const httpclient::Request& req) {
    sent.push_back(req);
    return Answer(200, "[]");
  });
  EXPECT_EQ(Serve("GET", "/api/modules").body(), "[]");
  // The first request created the storage; the second must find and reuse the very same one.
  auto storage = api_->tokenStoragePool().TokenStorageByTokenID(kTokenUserID);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(Serve("GET", "/api/modules").body(), "[]");
  EXPECT_EQ(api_->tokenStoragePool().TokenStorageByTokenID(kTokenUserID), storage);

  ASSERT_EQ(sent.size(), 2u);
  // The modules read asks for items in pages of 100.
  EXPECT_EQ(sent[0].url, std::string(kCanvas) + "/courses/7/modules?include=items&per_page=100");
  bool authorized = false;
  for (const auto& [k, v] : sent[0].headers)
    authorized |= k == "Authorization" && v == "Bearer access-secret";
  EXPECT_TRUE(authorized);
  // The access token travels only in the Authorization header and never reaches the log.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("access-secret")));
}

TEST_F(ApiTest, StudentsAreRefusedByTheInstructorEndpoints) {
  // Calendar and user-estimate edits are left out of this list because students may make them.
  const Method methods[] = {&API::PlanningActivePUT,     &API::ModuleInstructionPUT,
                            &API::ActivityVisiblePUT,    &API::ActivityStartStopPUT,
                            &API::ActivityEstimatedPUT,  &API::ActivityCategoriesPOST,
                            &API::ActivityCategoryDELETE};
  for (Method m : methods) {
    const std::string before = Log();
    // A malformed body does not matter: the role is checked first.
    auto w = Call(m, "{malformed", {{"id", "5"}, {"category_id", "3"}}, "Learner");
    // The refusal is a 401 whose log line names user 42.
    ExpectPlainError(w, 401, "Unauthorized");
    EXPECT_THAT(Log().substr(before.size()),
                HasSubstr("API.assertUserIsInstructor: user 42 is not an instructor"));
  }
  // StrictMock: no datastore operation was called.
}

// An edit names its module item or module in the path; only those that
// Canvas lists in the session's course may change.
TEST_F(ApiTest, EditsOutsideTheSessionsCourseAreRefusedBeforeAnyWrite) {
  // Course 7's fresh list holds module 9 and item 5, but nothing with identifier 88.
  const std::string course7 = R"([{"id": 9, "name": "W", "items": [{"id": 5, "title": "A"}]}])";
  struct Case {
    Method m;
    std::string body, roles, text;
  } cases[] = {
      {&API::ActivityVisiblePUT, "true", "Instructor", "module item not found in this course"},
      {&API::ActivityStartStopPUT, "{}", "Instructor", "module item not found in this course"},
      {&API::ActivityEstimatedPUT, R"({"value": 2})", "Instructor", "module item not found in this course"},
      {&API::ActivityCategoriesPOST, R"({"id": 3})", "Instructor", "module item not found in this course"},
      {&API::ActivityCategoryDELETE, "", "Instructor", "module item not found in this course"},
      {&API::ActivityUserEstimatedPUT, R"({"value": 2})", "Learner", "module item not found in this course"},
      {&API::CalendarEventPOST, R"({"startdate": "2024-03-01", "stopdate": "2024-03-01"})", "Learner",
       "module item not found in this course"},
      {&API::ModuleInstructionPUT, R"({"value": "x"})", "Instructor", "module not found in this course"},
  };
  // The first unknown identifier reads the course's list again, with the
  // user's client; it brings nothing new, so for a while the others are
  // refused without asking Canvas (StrictMock: no datastore call either).
  EXPECT_CALL(*doer_,
              Do(::testing::Field(&httpclient::Request::url,
                                  std::string(kCanvas) + "/courses/7/modules?include=items&per_page=100")))
      .WillOnce(Return(Answer(200, course7)));
  // Every case names 88. The first one (ActivityVisiblePUT) reads Canvas and finds nothing new, so
  // the seven that follow fall within the quiet pause and are refused without a read, which is why
  // the doer expects only one call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.body);
    ExpectPlainError(Call(c.m, c.body, {{"id", "88"}, {"category_id", "3"}}, c.roles), 404, c.text);
  }
  // The log names the handler, the identifier and the course.
  EXPECT_THAT(Log(), HasSubstr("API.ActivityVisiblePUT: module item 88 is not in course 7"));
  EXPECT_THAT(Log(), HasSubstr("API.ModuleInstructionPUT: module 88 is not in course 7"));
  ::testing::Mock::VerifyAndClearExpectations(doer_.get());

  // After the pause an item added in Canvas meanwhile is found and edited at once.
  clock_->Advance(CourseCatalog::kQuietPause);
  // This time Canvas lists 88, so the catalog learns it and the edit goes ahead.
  EXPECT_CALL(*doer_, Do(_))
      .WillOnce(Return(Answer(200, R"([{"id": 9, "name": "W", "items": [{"id": 88, "title": "New"}]}])")));
  // The activity row is created for course 7 before the estimate is saved into it.
  EXPECT_CALL(*ds_, ActivityAdd(88, 7)).WillOnce(Return(Status{}));
  EXPECT_CALL(*ds_, ActivityEstimatedSave(88, std::optional<float>(2.0f))).WillOnce(Return(Status{}));
  EXPECT_EQ(Call(&API::ActivityEstimatedPUT, R"({"value": 2})", {{"id", "88"}}).status(), 204);

  // Canvas cannot be asked: nothing is written either.
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(500, "")));
  // Identifier 99 is unknown, and the previous read found something new, so Canvas is asked at
  // once. Its 500 answer refuses the edit without any write.
  ExpectPlainError(Call(&API::ActivityVisiblePUT, "true", {{"id", "99"}}), 500, "failed to load modules");
  EXPECT_THAT(Log(), HasSubstr("API.ActivityVisiblePUT: Canvas.Modules: Canvas said 500 Error"));
}

// ---- Modules ----

constexpr char kTwoModules[] = R"([
  {"id": 1, "name": "Week 1", "published": true, "items": [{"id": 11, "title": "A"}, {"id": 12, "title": "B"}]},
  {"id": 2, "name": "Week 2", "items": [{"id": 21, "title": "C"}]}
])";

// For a learner, no planning row and a planning with no activation time both answer [] without
// asking Canvas, since doer_ has no expectation here.
TEST_F(ApiTest, ModulesForAStudentWithoutActivePlanningAsksNoCanvas) {
  struct Case {
    Result<datastore::Planning> planning;
  } cases[] = {
      {std::unexpected(ErrNoResult())},
      {datastore::Planning{1, 7, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_CALL(*ds_, PlanningByCourseID(7)).WillOnce(Return(c.planning));
    auto w = Call(&API::Modules, "", {}, "Learner");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "[]");
    ::testing::Mock::VerifyAndClearExpectations(ds_.get());
  }
}

// The same planning failure gives a learner a 500, while an instructor goes on to Canvas and gets
// the list.
TEST_F(ApiTest, ModulesPlanningFailureMattersToStudentsOnly) {
  EXPECT_CALL(*ds_, PlanningByCourseID(7))
      .WillOnce(Return(std::unexpected(DBError("failed to fetch planning"))));
  ExpectPlainError(Call(&API::Modules, "", {}, "Learner"), 500, "Internal Server Error");
  EXPECT_THAT(Log(), HasSubstr("API.Modules PlanningByCourseID: failed to fetch planning"));

  EXPECT_CALL(*ds_, PlanningByCourseID(7))
      .WillOnce(Return(std::unexpected(DBError("failed to fetch planning"))));
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(200, R"([{"id": 1, "name": "Week 1", "items": []}])")));
  // ErrNoResult for an instruction is treated as absence: the module is listed without one.
  EXPECT_CALL(*ds_, InstructionByModuleID(1)).WillOnce(Return(std::unexpected(ErrNoResult())));
  auto w = Call(&API::Modules);
  EXPECT_EQ(w.status(), 200);
  // The module's empty items, missing published and missing instruction all drop out of the
  // answer.
  EXPECT_EQ(w.body(), "[\n  {\n    \"id\": 1,\n    \"name\": \"Week 1\"\n  }\n]");
}

TEST_F(ApiTest, ModulesCanvasRefusalAnswers500) {
  EXPECT_CALL(*ds_, PlanningByCourseID(7)).WillOnce(Return(std::unexpected(ErrNoResult())));
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(401, "")));
  // The Canvas status line appears only in the log; the client gets the generic text.
  ExpectPlainError(Call(&API::Modules), 500, "Internal Server Error");
  EXPECT_THAT(Log(), HasSubstr("API.Modules Modules: Canvas.Modules: Canvas said 401 Unauthorized"));
}

// Each kind of read failing at the last module or item: one plain answer, no
// partial list, and no read of a later kind.
TEST_F(ApiTest, ModulesDatastoreFailuresAnswerWithoutAList) {
  // Which kind of read fails, at the last module (2) or the last item (21).
  enum Fails { Instruction, Activity, User };
  struct Case {
    Fails fails;
    std::string body, log;
  } cases[] = {
      {Instruction, "failed to load instruction", "API.Modules InstructionsByModuleIDs: boom"},
      {Activity, "failed to load activities", "API.Modules ActivitiesByModuleItemIDs: boom"},
      {User, "failed to load activities for user", "API.Modules ActivityUsersByModuleItemIDs: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An active planning makes the learner path read Canvas and then the datastore.
    EXPECT_CALL(*ds_, PlanningByCourseID(7)).WillOnce(Return(datastore::Planning{1, 7, clock_->Now()}));
    EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(200, kTwoModules)));
    datastore::Activity visible;
    visible.Visible = true;
    EXPECT_CALL(*ds_, InstructionByModuleID(1)).WillOnce(Return(datastore::Instruction{1, 1, "x"}));
    EXPECT_CALL(*ds_, InstructionByModuleID(2))
        .WillOnce(Return(c.fails == Instruction
                             ? Result<datastore::Instruction>(std::unexpected(DBError("boom")))
                             : std::unexpected(ErrNoResult())));
    // Activities are read only after every instruction read succeeded; the strict mock fails the
    // test if one comes after an instruction failure.
    if (c.fails != Instruction) {
      EXPECT_CALL(*ds_, ActivityByModuleItemID(11)).WillOnce(Return(visible));
      EXPECT_CALL(*ds_, ActivityByModuleItemID(12)).WillOnce(Return(std::unexpected(ErrNoResult())));
      EXPECT_CALL(*ds_, ActivityByModuleItemID(21))
          .WillOnce(Return(c.fails == Activity ? Result<datastore::Activity>(std::unexpected(DBError("boom")))
                                               : visible));
    }
    // User activities are read only in the User case. An ErrNoResult for item 11 and an empty row
    // for item 12 do not stop the reads, but the failure at item 21 does.
    if (c.fails == User) {
      EXPECT_CALL(*ds_, ActivityUserByModuleItemID(11, 42)).WillOnce(Return(std::unexpected(ErrNoResult())));
      EXPECT_CALL(*ds_, ActivityUserByModuleItemID(12, 42)).WillOnce(Return(datastore::ActivityUser{}));
      EXPECT_CALL(*ds_, ActivityUserByModuleItemID(21, 42))
          .WillOnce(Return(std::unexpected(DBError("boom"))));
    }
    const std::string before = Log();
    auto w = Call(&API::Modules, "", {}, "Learner");
    ExpectPlainError(w, 500, c.body);
    EXPECT_THAT(Log().substr(before.size()), HasSubstr(c.log));
    ::testing::Mock::VerifyAndClearExpectations(ds_.get());
    ::testing::Mock::VerifyAndClearExpectations(doer_.get());
  }
}

// ---- edits ----

TEST_F(ApiTest, UndecodableBodiesAreRefusedBeforeAnyWrite) {
  // Each case is a body its handler cannot decode. It must be refused with 400 and the decoder's
  // text as a prefix.
  struct Case {
    Method m;
    std::string body, want;
  } cases[] = {
      {&API::PlanningActivePUT, "", "failed to decode payload: EOF"},
      {&API::PlanningActivePUT, R"({"value": true})",
       "failed to decode payload: cannot unmarshal object into value of type bool"},
      {&API::ModuleInstructionPUT, R"({"value": 5})",
       "failed to decode payload: cannot unmarshal number into field StringValue.value of type string"},
      {&API::ActivityVisiblePUT, "", "failed to decode payload: EOF"},
      {&API::ActivityStartStopPUT, R"({"start": "2024-03-01"})", "failed to decode payload: parsing time"},
      // A year-0 date would be stored and then spoil every module list of the course.
      {&API::ActivityStartStopPUT, R"({"start": "0000-03-01T00:00:00Z"})",
       "failed to decode payload: parsing time \"0000-03-01T00:00:00Z\" as RFC 3339: year 0"},
      {&API::ActivityEstimatedPUT, R"({"value": "abc"})",
       "failed to decode payload: cannot unmarshal string into field FloatValue.value of type float32"},
      {&API::ActivityCategoriesPOST, R"({"id": 1.5})",
       "failed to decode payload: cannot unmarshal number 1.5"},
      {&API::ActivityUserEstimatedPUT, "[", "failed to decode payload: unexpected EOF"},
      {&API::CalendarEventPOST, "not json", "failed to decode payload: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string before = Log();
    // An identifier that no course is known to hold: the body is checked first.
    auto w = Call(c.m, c.body, {{"id", "77"}});
    // Identifier 77 is in no known course and doer_ has no expectation, so a 400 here shows the
    // body is checked before the course check and before Canvas.
    EXPECT_EQ(w.status(), 400);
    EXPECT_TRUE(w.body().starts_with(c.want)) << w.body();
    EXPECT_EQ(Log(), before);  // no log line
  }
}

// When creating the activity fails, the start/stop save never runs; the strict mock would catch
// it.
TEST_F(ApiTest, ActivityEditFailures) {
  // Creating the activity fails: the store operation is not attempted.
  EXPECT_CALL(*ds_, ActivityAdd(5, 7)).WillOnce(Return(std::unexpected(DBError("add failed"))));
  ExpectPlainError(Call(&API::ActivityStartStopPUT, "{}", {{"id", "5"}}), 500, "failed to update activity");
  EXPECT_THAT(Log(), HasSubstr("API.ActivityStartStopPUT: add failed"));

  struct Case {
    Method m;
    std::string body, name, text;
    std::function<void()> expect;
  } cases[] = {
      {&API::ActivityVisiblePUT, "true", "ActivityVisiblePUT", "failed to update activity",
       [&] {
         EXPECT_CALL(*ds_, ActivityVisibleSave(5, true)).WillOnce(Return(std::unexpected(DBError("x"))));
       }},
      {&API::ActivityEstimatedPUT, R"({"value": 2})", "ActivityEstimatedPUT", "failed to update activity",
       [&] {
         EXPECT_CALL(*ds_, ActivityEstimatedSave(5, std::optional<float>(2.0f)))
             .WillOnce(Return(std::unexpected(DBError("x"))));
       }},
      {&API::ActivityCategoriesPOST, R"({"id": 3, "name": "n"})", "ActivityCategoriesPOST",
       "failed to add category",
       [&] { EXPECT_CALL(*ds_, ActivityCategoryAdd(5, 3)).WillOnce(Return(std::unexpected(DBError("x")))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first creates the activity successfully, then its own save fails. The answer text
    // depends on the handler.
    EXPECT_CALL(*ds_, ActivityAdd(5, 7)).WillOnce(Return(Status{}));
    c.expect();
    const std::string before = Log();
    ExpectPlainError(Call(c.m, c.body, {{"id", "5"}}), 500, c.text);
    EXPECT_THAT(Log().substr(before.size()), HasSubstr("API." + c.name + ": x"));
  }

  // Removing a category creates no activity first; only the remove is expected.
  EXPECT_CALL(*ds_, ActivityCategoryRemove(5, 3)).WillOnce(Return(std::unexpected(DBError("x"))));
  ExpectPlainError(Call(&API::ActivityCategoryDELETE, "", {{"id", "5"}, {"category_id", "3"}}), 500,
                   "failed to remove category");
  EXPECT_THAT(Log(), HasSubstr("API.ActivityCategoryDELETE: x"));

  // A learner's empty body saves an empty estimate for user 42, with no ActivityAdd before it.
  EXPECT_CALL(*ds_, ActivityUserEstimatedSave(5, 42, std::optional<float>()))
      .WillOnce(Return(std::unexpected(DBError("x"))));
  ExpectPlainError(Call(&API::ActivityUserEstimatedPUT, "{}", {{"id", "5"}}, "Learner"), 500,
                   "failed to update activity");
  EXPECT_THAT(Log(), HasSubstr("API.ActivityUserEstimatedPUT: x"));
}

// "99999999999999999999" clamps to kMax, which the constructor placed in course 7, so the course
// check passes. A null body saves visible as false.
TEST_F(ApiTest, PathIdentifiersBeyondTheRangeSaturate) {
  EXPECT_CALL(*ds_, ActivityAdd(kMax, 7)).WillOnce(Return(Status{}));
  EXPECT_CALL(*ds_, ActivityVisibleSave(kMax, false)).WillOnce(Return(Status{}));
  auto w = Call(&API::ActivityVisiblePUT, "null", {{"id", "99999999999999999999"}});
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");

  // A category identifier beyond range clamps in the same way.
  EXPECT_CALL(*ds_, ActivityCategoryRemove(5, kMax)).WillOnce(Return(Status{}));
  EXPECT_EQ(Call(&API::ActivityCategoryDELETE, "", {{"id", "5"}, {"category_id", "123456789012345678901234"}})
                .status(),
            204);
}

TEST_F(ApiTest, ListAndPlanningReadFailures) {
  EXPECT_CALL(*ds_, Categories()).WillOnce(Return(std::unexpected(DBError("cats"))));
  ExpectPlainError(Call(&API::Categories), 500, "failed to load categories");
  EXPECT_THAT(Log(), HasSubstr("API.Categories: cats"));

  EXPECT_CALL(*ds_, Categories()).WillOnce(Return(std::vector<datastore::Category>{}));
  auto empty = Call(&API::Categories);
  EXPECT_EQ(empty.status(), 200);
  // An empty category list answers null, not [].
  EXPECT_EQ(empty.body(), "null");

  EXPECT_CALL(*ds_, PlanningByCourseID(7)).WillOnce(Return(std::unexpected(DBError("plan"))));
  ExpectPlainError(Call(&API::Planning), 500, "failed to load planning for course");
  EXPECT_THAT(Log(), HasSubstr("API.Planning: plan"));

  EXPECT_CALL(*ds_, PlanningActiveSave(7, true)).WillOnce(Return(std::unexpected(DBError("save"))));
  ExpectPlainError(Call(&API::PlanningActivePUT, "true"), 500, "failed to update planning");
  EXPECT_THAT(Log(), HasSubstr("API.PlanningActivePUT: save"));

  // A body without "value" saves an empty instruction.
  EXPECT_CALL(*ds_, InstructionSave(9, std::optional<std::string>()))
      .WillOnce(Return(std::unexpected(DBError("null"))));
  ExpectPlainError(Call(&API::ModuleInstructionPUT, "{}", {{"id", "9"}}), 500,
                   "failed to update module instruction");
  EXPECT_THAT(Log(), HasSubstr("API.ModuleInstructionPUT: null"));
}

// After a successful save the answer is 200 whatever the read-back does.
TEST_F(ApiTest, EchoesAfterFailedReadBack) {
  // The save succeeds but reading back fails: the answer is still 200 and echoes the value as
  // "null\n" in plain text.
  EXPECT_CALL(*ds_, PlanningActiveSave(7, false)).WillOnce(Return(Status{}));
  EXPECT_CALL(*ds_, PlanningByCourseID(7)).WillOnce(Return(std::unexpected(DBError("gone"))));
  auto p = Call(&API::PlanningActivePUT, "null");
  EXPECT_EQ(p.status(), 200);
  EXPECT_EQ(p.body(), "null\n");
  EXPECT_EQ(p.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(Log(), HasSubstr("failed to create response: gone"));

  EXPECT_CALL(*ds_, InstructionSave(9, std::optional<std::string>("text"))).WillOnce(Return(Status{}));
  EXPECT_CALL(*ds_, InstructionByModuleID(9)).WillOnce(Return(std::unexpected(DBError("gone too"))));
  auto i = Call(&API::ModuleInstructionPUT, R"({"value": "text"})", {{"id", "9"}});
  EXPECT_EQ(i.status(), 200);
  // When the instruction read-back fails, the answer is "\"\"\n": an empty string and a newline.
  EXPECT_EQ(i.body(), "\"\"\n");
  EXPECT_THAT(Log(), HasSubstr("failed to create response: gone too"));

  // Canvas accepts the event. A failure to record the import and a missing user activity are only
  // logged, and the answer stays 200.
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(200, "{}")));
  EXPECT_CALL(*ds_, CalendarImportSave(5, 42)).WillOnce(Return(std::unexpected(DBError("no import"))));
  EXPECT_CALL(*ds_, ActivityUserByModuleItemID(5, 42)).WillOnce(Return(std::unexpected(ErrNoResult())));
  auto c = Call(&API::CalendarEventPOST, R"({"startdate": "2024-03-01", "stopdate": "2024-03-01"})",
                {{"id", "5"}}, "Learner");
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.body(), "null\n");
  EXPECT_EQ(c.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(Log(), HasSubstr("failed to log calendar import: no import"));
  EXPECT_THAT(Log(), HasSubstr("failed to create response: no result found"));
}

// One Canvas request per day: a period past the cap is refused before any.
TEST_F(ApiTest, CalendarPeriodsLongerThanAYearAreRefusedBeforeCanvas) {
  // Inclusive of both ends, 2024-01-01 to 2025-01-01 spans 367 days (2024 has 366 days, plus 1
  // January 2025). A reversed period and a span of nearly ten thousand years are refused too, and
  // doer_ sees no call for any of them.
  for (const char* body : {R"({"startdate": "2024-01-01", "stopdate": "2025-01-01"})",
                           R"({"startdate": "2025-01-01", "stopdate": "2024-01-01"})",
                           R"({"startdate": "0001-01-01", "stopdate": "9999-12-31"})"}) {
    SCOPED_TRACE(body);
    auto w = Call(&API::CalendarEventPOST, body, {{"id", "5"}});
    ExpectPlainError(w, 400, "the period is longer than 366 days");
  }
  // The logged count matches the first case's 367 days.
  EXPECT_THAT(Log(), HasSubstr("API.CalendarEventPOST: a period of 367 days"));
}

// Canvas refusing with 403 gives a 500, and no CalendarImportSave follows, since the strict mock
// would fail on it.
TEST_F(ApiTest, CalendarFailureRecordsNoImport) {
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(Answer(403, "")));
  auto w = Call(&API::CalendarEventPOST, R"({"startdate": "2024-03-01", "stopdate": "2024-03-02"})",
                {{"id", "5"}});
  ExpectPlainError(w, 500, "failed to update activity");
  EXPECT_THAT(Log(), HasSubstr("Canvas said 403"));
}

}  // namespace
}  // namespace modulon::api
