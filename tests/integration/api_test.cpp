// The REST API over the real MariaDB and the fake Canvas on loopback: every
// edit is read back through GET /api/modules, as the front end sees it.
#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "datastore/mysql.h"
#include "fakecanvas/fake_canvas.h"
#include "http/response.h"
#include "logcapture/log_capture.h"
#include "mariadb/fixture.h"

namespace modulon::api {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Session ids that ServeBy sends as "KS <id>" in the Authorization header; each is launched in
// SetUp with its own role.
constexpr char kTeacher[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kStudent[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Token user ids held in the session records; the token tests also use them as keys for tokens in
// the database (TokenSave, Token).
constexpr char kTeacherTokenUser[] = "11111111111111111111111111111111";
constexpr char kStudentTokenUser[] = "22222222222222222222222222222222";
// The updated time that a modules answer shows for an item with no saved activity, as the tests
// below expect.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// The real database read one identifier at a time: the reference every
// module list read in a few statements must match byte for byte.
class PerItemMySQL : public datastore::MySQL {
 public:
  using MySQL::MySQL;
  // Calling Datastore's own version bypasses MySQL's override, so the map is built by the base
  // class's code instead of MySQL's few-statement reads; the other two overrides do the same.
  Result<std::unordered_map<int64_t, datastore::Instruction>> InstructionsByModuleIDs(
      std::span<const int64_t> ids) override {
    return Datastore::InstructionsByModuleIDs(ids);
  }
  Result<std::unordered_map<int64_t, datastore::Activity>> ActivitiesByModuleItemIDs(
      std::span<const int64_t> ids) override {
    return Datastore::ActivitiesByModuleItemIDs(ids);
  }
  Result<std::unordered_map<int64_t, datastore::ActivityUser>> ActivityUsersByModuleItemIDs(
      std::span<const int64_t> ids, int64_t userID) override {
    return Datastore::ActivityUsersByModuleItemIDs(ids, userID);
  }
};

class ApiIntegrationTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database. Two datastores share it: db_ is opened from the DSN, and
  // perItemDB_ is built over a pool from the parsed DSN. An empty DSN or a failed open stops
  // SetUp, and the test body then does not run.
  void SetUp() override {
    db_name_ = testing::TestDatabaseName("api");
    const std::string dsn = testing::FreshDatabase(db_name_);
    ASSERT_FALSE(dsn.empty());
    auto db = datastore::Open(dsn, std::nullopt);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::shared_ptr<datastore::MySQL>(std::move(*db));
    auto refDSN = datastore::ParseDSN(dsn);
    ASSERT_TRUE(refDSN) << refDSN.error().message;
    perItemDB_ = std::make_shared<PerItemMySQL>(datastore::Pool::Open(std::move(*refDSN)), std::nullopt);

    // Course 7: module 1 holds items 11 to 13, module 2 is unpublished and holds 21 and 22, and
    // module 3 has no items.
    testing::FakeModule week2(2, "Week 2", {{21, "Essay"}, {22, "Talk"}});
    week2.published = false;
    canvas_.SetModules(7, {testing::FakeModule(1, "Week 1", {{11, "Intro"}, {12, "Lab"}, {13, "Quiz"}}),
                           week2, testing::FakeModule(3, "Empty")});
    // The fake Canvas accepts both access tokens; a test revokes one to make Canvas answer 401.
    canvas_.AddAccessToken("teacher-access");
    canvas_.AddAccessToken("student-access");

    // One HTTP client serves both the token endpoint and the Canvas API calls to the fake on
    // loopback.
    auto transport = std::make_shared<httpclient::Client>();
    oauth2::Config conf{"client-id",
                        "client-secret",
                        canvas_.auth_url(),
                        canvas_.token_url(),
                        "https://tool.test/lti/checkOAuth2",
                        oauth2::CanvasScopes()};
    auto oauth2Client = std::make_shared<oauth2::Client>(conf, transport);
    // Both APIs share store_, oauth2Client, transport and the Canvas base, and differ only in
    // their datastore, so a session launched once answers on either router.
    api_ = std::make_unique<API>(store_, db_, oauth2Client, canvas_.base_url(), transport);
    api_->RegisterRoutes(root_.Subrouter("/api/"));
    perItemAPI_ = std::make_unique<API>(store_, perItemDB_, oauth2Client, canvas_.base_url(), transport);
    perItemAPI_->RegisterRoutes(perItemRoot_.Subrouter("/api/"));

    // The teacher gets user id 1 and the student user id 2; the activity_user rows of the
    // long-list test are tied to these ids.
    Launch(kTeacher, kTeacherTokenUser, "1", "Instructor", "teacher-access");
    Launch(kStudent, kStudentTokenUser, "2", "Learner", "student-access");
  }

  // A session as the launch and the OAuth2 return leave it.
  void Launch(const std::string& id, const std::string& tokenUser, const std::string& userID,
              const std::string& roles, const std::string& access,
              const std::string& expiry = "2099-01-01T00:00:00Z") {
    // Update replaces the whole record, so a later Launch with the same id overwrites the earlier
    // token. A past expiry makes the next Canvas call renew the token first.
    store_->Session(id)->Update([&](session::Record& r) {
      r = session::Record{.tokenUserID = tokenUser,
                          .userID = ParseIntSaturating(userID),
                          .courseID = 7,
                          .roles = roles,
                          .courseCode = "C7",
                          .courseName = "Course 7",
                          .token = oauth2::Token{.AccessToken = access,
                                                 .TokenType = "Bearer",
                                                 .RefreshToken = access + "-refresh",
                                                 .Expiry = ParseRFC3339(expiry).value()}};
    });
  }

  http::BufferedResponse Serve(const std::string& session, const std::string& method,
                               const std::string& target, std::string body = "") {
    return ServeBy(root_, session, method, target, std::move(body));
  }

  static http::BufferedResponse ServeBy(const http::Router& root, const std::string& session,
                                        const std::string& method, const std::string& target,
                                        std::string body = "") {
    // NewRequest's result is only EXPECTed; the session goes in as "KS <id>", and only PUT and
    // POST bodies are labelled as JSON.
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r);
    r->headers.Set("Authorization", "KS " + session);
    if (method == "PUT" || method == "POST") r->headers.Set("Content-Type", "application/json");
    http::BufferedResponse w;
    root.ServeHTTP(*r, w);
    // Finish completes the buffered answer before the caller reads its status, headers and body.
    w.Finish();
    return w;
  }

  // GET /api/modules, parsed, after checking that reading the planning data
  // item by item gives the very same bytes (one more Canvas request).
  bj::array Modules(const std::string& session) {
    auto w = Serve(session, "GET", "/api/modules");
    EXPECT_EQ(w.status(), 200) << w.body();
    // The same request through the per-item router must give the same status and byte-identical
    // body; this costs a second Canvas request per call.
    auto reference = ServeBy(perItemRoot_, session, "GET", "/api/modules");
    EXPECT_EQ(reference.status(), w.status());
    EXPECT_EQ(reference.body(), w.body());
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    auto v = bj::parse(w.body());
    // An answer that is not an array gives an empty list, so the failed expectations are reported
    // and nothing throws.
    return v.is_array() ? v.get_array() : bj::array{};
  }

  // The item of that id in a modules answer, or null.
  static bj::value Item(const bj::array& modules, int64_t id) {
    // Modules without an "items" member, such as the empty module 3, are skipped.
    for (const auto& m : modules) {
      if (const auto* items = m.as_object().if_contains("items")) {
        for (const auto& it : items->as_array()) {
          if (it.as_object().at("id").as_int64() == id) return it;
        }
      }
    }
    // A null result makes Activity and ActivityUser return "<no item>", so a missing item shows up
    // in the failure message instead of throwing in at().
    return nullptr;
  }

  static std::string Activity(const bj::array& modules, int64_t id) {
    auto it = Item(modules, id);
    return it.is_object() ? bj::serialize(it.as_object().at("activity")) : "<no item>";
  }

  static std::string ActivityUser(const bj::array& modules, int64_t id) {
    auto it = Item(modules, id);
    return it.is_object() ? bj::serialize(it.as_object().at("activity_user")) : "<no item>";
  }

  std::string Log() const { return log_.Text(); }

  testing::FakeCanvas canvas_;
  std::string db_name_;
  std::shared_ptr<datastore::MySQL> db_;
  std::shared_ptr<PerItemMySQL> perItemDB_;
  std::shared_ptr<session::MemorySessionStore> store_ = std::make_shared<session::MemorySessionStore>();
  http::Router root_;
  std::unique_ptr<API> api_;
  http::Router perItemRoot_;
  std::unique_ptr<API> perItemAPI_;
  testing::LogCapture log_;
};

std::vector<int64_t> Ids(const bj::array& list) {
  std::vector<int64_t> out;
  for (const auto& e : list) out.push_back(e.as_object().at("id").as_int64());
  return out;
}

TEST_F(ApiIntegrationTest, StudentsSeeVisibleItemsOnlyOnceThePlanningIsActive) {
  // Before the planning is active, a student gets "[]" and Canvas is never asked for the modules.
  EXPECT_EQ(Serve(kStudent, "GET", "/api/modules").body(), "[]");
  EXPECT_TRUE(canvas_.Requests("GET", "/api/v1/courses/7/modules").empty());

  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/12/activity/visible", "true").status(), 204);
  // A visible item alone does not show to students while the planning is off.
  EXPECT_EQ(Serve(kStudent, "GET", "/api/modules").body(), "[]");
  EXPECT_EQ(Serve(kTeacher, "GET", "/api/planning").body(), "{}");

  // Switching on answers the activation time as a JSON string followed by a newline, labelled as
  // plain text; GET /api/planning then shows that time, indented by two spaces.
  auto on = Serve(kTeacher, "PUT", "/api/planning/active", "true");
  EXPECT_EQ(on.status(), 200);
  EXPECT_EQ(on.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(on.body().ends_with("\"\n")) << on.body();
  const std::string activated = bj::parse(on.body()).as_string().c_str();
  EXPECT_TRUE(ParseRFC3339(activated));
  EXPECT_EQ(Serve(kTeacher, "GET", "/api/planning").body(), "{\n  \"activated\": \"" + activated + "\"\n}");

  // One visible item of module 1; module 2 has none visible, module 3 no items.
  auto student = Modules(kStudent);
  // The student sees module 1 with item 12 only: module 2 has no visible item and module 3 no
  // items.
  ASSERT_EQ(Ids(student), std::vector<int64_t>{1});
  EXPECT_EQ(Ids(student[0].at("items").as_array()), std::vector<int64_t>{12});

  auto teacher = Modules(kTeacher);
  ASSERT_EQ(Ids(teacher), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Ids(teacher[0].at("items").as_array()), (std::vector<int64_t>{11, 12, 13}));
  // The teacher sees all three modules; an item-less module has no items member, and an
  // unpublished module has no published member.
  EXPECT_FALSE(teacher[2].as_object().contains("items"));
  EXPECT_FALSE(teacher[1].as_object().contains("published"));
  // An item with no saved activity shows only the zero updated time, and an empty own record.
  EXPECT_EQ(Activity(teacher, 11), std::string(R"({"updated":")") + kZeroTime + "\"}");
  EXPECT_EQ(ActivityUser(teacher, 11), "{}");

  // Switched off again: students see nothing, the planning body is empty.
  auto off = Serve(kTeacher, "PUT", "/api/planning/active", "null");
  EXPECT_EQ(off.status(), 200);
  // A null body switches the planning off and is answered as "null\n".
  EXPECT_EQ(off.body(), "null\n");
  EXPECT_EQ(Serve(kTeacher, "GET", "/api/planning").body(), "{}");
  EXPECT_EQ(Serve(kStudent, "GET", "/api/modules").body(), "[]");

  // Refused edits change nothing.
  EXPECT_EQ(Serve(kStudent, "PUT", "/api/planning/active", "true").status(), 401);
  // A body that is not a plain boolean is refused with 400; the planning stays off.
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/planning/active", R"({"value": true})").status(), 400);
  EXPECT_EQ(Serve(kTeacher, "GET", "/api/planning").body(), "{}");
}

TEST_F(ApiIntegrationTest, ActivityEditsShowInTheModules) {
  // Text after the JSON value is accepted. The stop time, given at a +02:00 offset, comes back in
  // UTC two hours earlier, on the previous day.
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/11/activity/startstop",
                  R"({"start": "2024-03-01T10:00:00Z", "stop": "2024-03-05T00:00:00+02:00"} trailing)")
                .status(),
            204);
  auto m = Modules(kTeacher);
  auto activity = Item(m, 11).at("activity").as_object();
  EXPECT_EQ(activity.at("startdate"), "2024-03-01T10:00:00Z");
  EXPECT_EQ(activity.at("stopdate"), "2024-03-04T22:00:00Z");
  const std::string updated = activity.at("updated").as_string().c_str();
  EXPECT_NE(updated, kZeroTime);

  // Case-blind member names; 0.1 written as the 32-bit value it is.
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/11/activity/estimated", R"({"VALUE": 0.1})").status(),
            204);
  EXPECT_EQ(Item(Modules(kTeacher), 11).at("activity").at("estimated").as_double(), 0.1);
  auto raw = Serve(kTeacher, "GET", "/api/modules").body();
  EXPECT_THAT(raw, HasSubstr("\"estimated\": 0.1,"));

  // Visibility leaves the updated time alone.
  testing::ExecSQL(db_name_, "UPDATE activity SET updated = '2020-01-01 00:00:00' WHERE moduleitemid = 11");
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/11/activity/visible", "true").status(), 204);
  activity = Item(Modules(kTeacher), 11).at("activity").as_object();
  EXPECT_EQ(activity.at("updated"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(activity.at("visible"), true);

  // Categories: attached in order, the name of the body ignored; removed again.
  testing::ExecSQL(db_name_, "INSERT INTO category (id, name) VALUES (1, 'Reading'), (2, 'Lab')");
  // Categories are attached as 2 and then 1, with the body's name ignored, and are listed by id:
  // first Reading, then Lab.
  EXPECT_EQ(
      Serve(kTeacher, "POST", "/api/moduleitem/11/activity/categories", R"({"id": 2, "name": "x"})").status(),
      204);
  EXPECT_EQ(Serve(kTeacher, "POST", "/api/moduleitem/11/activity/categories", R"({"id": 1})").status(), 204);
  activity = Item(Modules(kTeacher), 11).at("activity").as_object();
  EXPECT_NE(activity.at("updated"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(bj::serialize(activity.at("categories")), R"([{"id":1,"name":"Reading"},{"id":2,"name":"Lab"}])");
  EXPECT_EQ(Serve(kTeacher, "DELETE", "/api/moduleitem/11/activity/category/2").status(), 204);
  EXPECT_EQ(bj::serialize(Item(Modules(kTeacher), 11).at("activity").at("categories")),
            R"([{"id":1,"name":"Reading"}])");
  // No activity for item 13: the removal changes nothing.
  EXPECT_EQ(Serve(kTeacher, "DELETE", "/api/moduleitem/13/activity/category/1").status(), 204);
  EXPECT_EQ(Activity(Modules(kTeacher), 13), std::string(R"({"updated":")") + kZeroTime + "\"}");

  // An empty object clears both dates, null clears the estimate.
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/11/activity/startstop", "{}").status(), 204);
  EXPECT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/11/activity/estimated", R"({"value": null})").status(),
            204);
  activity = Item(Modules(kTeacher), 11).at("activity").as_object();
  EXPECT_FALSE(activity.contains("startdate"));
  EXPECT_FALSE(activity.contains("stopdate"));
  EXPECT_FALSE(activity.contains("estimated"));
  EXPECT_TRUE(activity.contains("categories"));

  // Students are refused and nothing changes.
  EXPECT_EQ(Serve(kStudent, "PUT", "/api/moduleitem/12/activity/visible", "true").status(), 401);
  EXPECT_EQ(Serve(kStudent, "POST", "/api/moduleitem/12/activity/categories", R"({"id": 1})").status(), 401);
  EXPECT_EQ(Activity(Modules(kTeacher), 12), std::string(R"({"updated":")") + kZeroTime + "\"}");
}

TEST_F(ApiIntegrationTest, OwnEstimatesBelongToTheirUser) {
  // A student's own estimate is saved without creating an activity, and the teacher sees no own
  // record for item 12.
  EXPECT_EQ(Serve(kStudent, "PUT", "/api/moduleitem/12/activityUser/estimated", R"({"value": 2.5})").status(),
            204);
  // No activity was created for the item.
  auto teacher = Modules(kTeacher);
  EXPECT_EQ(Activity(teacher, 12), std::string(R"({"updated":")") + kZeroTime + "\"}");
  EXPECT_EQ(ActivityUser(teacher, 12), "{}");

  // Item 12 is made visible and the planning switched on so that the student's modules list it;
  // the own record then holds just the estimate.
  ASSERT_EQ(Serve(kTeacher, "PUT", "/api/moduleitem/12/activity/visible", "true").status(), 204);
  ASSERT_EQ(Serve(kTeacher, "PUT", "/api/planning/active", "true").status(), 200);
  auto own = Item(Modules(kStudent), 12).at("activity_user").as_object();
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(own.at("estimated").as_double(), 2.5);
  // The teacher's view of item 12 shows only the teacher's own record, which is empty.
  EXPECT_EQ(ActivityUser(Modules(kTeacher), 12), "{}");

  // An empty object clears the student's own estimate.
  EXPECT_EQ(Serve(kStudent, "PUT", "/api/moduleitem/12/activityUser/estimated", "{}").status(), 204);
  EXPECT_EQ(ActivityUser(Modules(kStudent), 12), "{}");
}

TEST_F(ApiIntegrationTest, InstructionsAndCategories) {
  // With no categories in the table, the answer is "null".
  EXPECT_EQ(Serve(kStudent, "GET", "/api/categories").body(), "null");

  auto put = Serve(kTeacher, "PUT", "/api/module/1/instruction", R"({"value": "Read <this> & that"})");
  EXPECT_EQ(put.status(), 200);
  EXPECT_EQ(put.body(), "\"Read \\u003cthis\\u003e \\u0026 that\"\n");
  EXPECT_EQ(put.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Modules(kTeacher)[0].at("instruction"), "Read <this> & that");

  // Without text the save fails and the earlier text stays.
  for (const char* body : {"{}", R"({"value": null})"}) {
    auto w = Serve(kTeacher, "PUT", "/api/module/1/instruction", body);
    EXPECT_EQ(w.status(), 500) << body;
    EXPECT_EQ(w.body(), "failed to update module instruction\n");
  }
  EXPECT_EQ(Modules(kTeacher)[0].at("instruction"), "Read <this> & that");

  // An empty string is saved and answered as "", and the modules answer then has no instruction
  // member.
  auto cleared = Serve(kTeacher, "PUT", "/api/module/1/instruction", R"({"value": ""})");
  EXPECT_EQ(cleared.status(), 200);
  EXPECT_EQ(cleared.body(), "\"\"\n");
  EXPECT_FALSE(Modules(kTeacher)[0].as_object().contains("instruction"));
  EXPECT_EQ(Serve(kStudent, "PUT", "/api/module/1/instruction", R"({"value": "x"})").status(), 401);

  // Rows are inserted as 2 and then 1; the answer lists them by id, pretty-printed.
  testing::ExecSQL(db_name_, "INSERT INTO category (id, name) VALUES (2, 'Lab'), (1, 'Reading')");
  auto cats = Serve(kStudent, "GET", "/api/categories");
  EXPECT_EQ(cats.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(cats.body(),
            "[\n  {\n    \"id\": 1,\n    \"name\": \"Reading\"\n  },\n  {\n    \"id\": 2,\n    \"name\": "
            "\"Lab\"\n  }\n]");
}

TEST_F(ApiIntegrationTest, CalendarImports) {
  // One day: one event, the import time answered and shown.
  auto one = Serve(kTeacher, "POST", "/api/moduleitem/11/calendarEvent",
                   R"({"title": "Lab & more", "description": "d", "startdate": "2024-03-01",
                       "stopdate": "2024-03-01T12:00:00Z"})");
  EXPECT_EQ(one.status(), 200);
  EXPECT_EQ(one.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(one.body().ends_with("\"\n")) << one.body();
  const std::string imported = bj::parse(one.body()).as_string().c_str();
  auto events = canvas_.CalendarEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["calendar_event[title]"], "Lab & more");
  EXPECT_EQ(events[0]["calendar_event[start_at]"], "2024-03-01");
  EXPECT_EQ(ActivityUser(Modules(kTeacher), 11), "{\"imported\":\"" + imported + "\"}");

  // A student imports while planning is off.
  EXPECT_EQ(Serve(kStudent, "POST", "/api/moduleitem/12/calendarEvent",
                  R"({"startdate": "2024-03-01", "stopdate": "2024-03-01"})")
                .status(),
            200);

  // Canvas refuses the second of three days: no import time for item 13.
  canvas_.ClearRequests();
  // The first event post gets a default reply and the second a 500. Of the three days, only two
  // posts are made and no import time is stored for item 13.
  canvas_.Script("POST", "/api/v1/calendar_events", testing::ScriptedReply{});
  canvas_.Script("POST", "/api/v1/calendar_events", testing::Answer(500));
  auto refused = Serve(kTeacher, "POST", "/api/moduleitem/13/calendarEvent",
                       R"({"title": "t", "startdate": "2024-03-01", "stopdate": "2024-03-03"})");
  EXPECT_EQ(refused.status(), 500);
  EXPECT_EQ(refused.body(), "failed to update activity\n");
  EXPECT_EQ(canvas_.Requests("POST", "/api/v1/calendar_events").size(), 2u);
  EXPECT_EQ(ActivityUser(Modules(kTeacher), 13), "{}");

  // Empty dates create nothing.
  canvas_.ClearRequests();
  // Without dates the request fails with 500 before any event is posted.
  auto empty = Serve(kTeacher, "POST", "/api/moduleitem/13/calendarEvent", "{}");
  EXPECT_EQ(empty.status(), 500);
  EXPECT_TRUE(canvas_.Requests("POST", "/api/v1/calendar_events").empty());
  EXPECT_EQ(ActivityUser(Modules(kTeacher), 13), "{}");
}

TEST_F(ApiIntegrationTest, CanvasRefusingTheTokenAnswers500) {
  // With the access token revoked, Canvas answers 401. The client gets only a generic 500 body,
  // and the cause is logged.
  canvas_.RevokeAccessToken("teacher-access");
  auto w = Serve(kTeacher, "GET", "/api/modules");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  EXPECT_THAT(Log(), HasSubstr("API.Modules Modules: Canvas.Modules: Canvas said 401 Unauthorized"));
}

// Canvas throttles a user whose request budget is spent; the answer says
// when to come back (Retry-After 0 keeps this test from pausing).
TEST_F(ApiIntegrationTest, ThrottledCanvasCallsAreRetried) {
  // Retry-After 0 keeps the retries immediate; the remaining budget "0.0" marks the answer as
  // throttling.
  const std::vector<std::pair<std::string, std::string>> backNow = {{"Retry-After", "0"},
                                                                    {"X-Rate-Limit-Remaining", "0.0"}};
  // One scripted 429 and then the fake's normal answer: one retry, two requests in all, and a log
  // line that leaves out the access token.
  canvas_.Script("GET", "/api/v1/courses/7/modules", testing::Answer(429, "", backNow));
  const auto first = Serve(kTeacher, "GET", "/api/modules");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(Ids(bj::parse(first.body()).as_array()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(canvas_.Requests("GET", "/api/v1/courses/7/modules").size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("Canvas throttled GET " + canvas_.base_url() +
                               "/courses/7/modules (429, X-Rate-Limit-Remaining "
                               "0.0): retry 1 of 2 in 0.0 s"));
  EXPECT_THAT(Log(), Not(HasSubstr("teacher-access")));

  // Still throttled after the last retry: the caller reports Canvas's answer.
  canvas_.ClearRequests();
  log_.Clear();
  // Three throttling 403s: the first request plus two retries, all refused, so the call fails with
  // 500 and Canvas's answer is logged.
  for (int i = 0; i < 3; ++i) {
    canvas_.Script("GET", "/api/v1/courses/7/modules",
                   testing::Answer(403, "403 Forbidden (Rate Limit Exceeded)", backNow));
  }
  auto w = Serve(kTeacher, "GET", "/api/modules");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(canvas_.Requests("GET", "/api/v1/courses/7/modules").size(), 3u);
  EXPECT_THAT(Log(), HasSubstr("Canvas.Modules: Canvas said 403 Forbidden"));

  // A refusal without the rate limit is not asked again.
  canvas_.ClearRequests();
  // A 403 whose status text does not mention the rate limit is not retried: one request only.
  canvas_.Script("GET", "/api/v1/courses/7/modules", testing::Answer(403, "forbidden", backNow));
  EXPECT_EQ(Serve(kTeacher, "GET", "/api/modules").status(), 500);
  EXPECT_EQ(canvas_.Requests("GET", "/api/v1/courses/7/modules").size(), 1u);
}

TEST_F(ApiIntegrationTest, AnExpiredTokenIsRenewedIntoSessionAndDatabase) {
  // The teacher's session and database hold an expired token whose refresh token the fake Canvas
  // accepts.
  Launch(kTeacher, kTeacherTokenUser, "1", "Instructor", "stale-access", "2020-01-01T00:00:00Z");
  canvas_.AddRefreshToken("stale-access-refresh");
  ASSERT_TRUE(db_->TokenSave(kTeacherTokenUser, "stale-access", "stale-access-refresh", "Bearer",
                             FromCivilUTC(2020, 1, 1)));

  // Modules triggers the renewal. The new access token is written both into the session and into
  // the database row of kTeacherTokenUser.
  EXPECT_EQ(Modules(kTeacher).size(), 3u);
  auto s = store_->Find(kTeacher);
  ASSERT_NE(s, nullptr);
  const std::string fresh = s->Get()->token->AccessToken;
  EXPECT_NE(fresh, "stale-access");
  EXPECT_EQ(s->Get()->token->RefreshToken, "stale-access-refresh");  // Canvas sent none: the old one stays
  auto saved = db_->Token(kTeacherTokenUser);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->AccessToken, fresh);
  EXPECT_EQ(saved->RefreshToken, "stale-access-refresh");

  // The next request uses the renewed token without another refresh.
  EXPECT_EQ(Modules(kTeacher).size(), 3u);
  // Across two Modules calls, four module requests in all, the token endpoint is asked only once.
  EXPECT_EQ(canvas_.Requests("POST", "/login/oauth2/token").size(), 1u);
}

TEST_F(ApiIntegrationTest, ARefusedRefreshDeletesTheStoredToken) {
  // This refresh token is not registered with the fake Canvas, so the refresh is refused.
  Launch(kTeacher, kTeacherTokenUser, "1", "Instructor", "stale-access", "2020-01-01T00:00:00Z");
  ASSERT_TRUE(db_->TokenSave(kTeacherTokenUser, "stale-access", "stale-access-refresh", "Bearer",
                             FromCivilUTC(2020, 1, 1)));
  ASSERT_TRUE(db_->TokenSave(kStudentTokenUser, "student-access", "student-refresh", "Bearer",
                             FromCivilUTC(2099, 1, 1)));

  // The refused refresh fails the request with 500. It deletes only the teacher's stored token,
  // keeps the student's, and logs the deletion without the token text.
  auto w = Serve(kTeacher, "GET", "/api/modules");
  EXPECT_EQ(w.status(), 500);
  auto gone = db_->Token(kTeacherTokenUser);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NoResult));
  EXPECT_TRUE(db_->Token(kStudentTokenUser));
  EXPECT_THAT(Log(), HasSubstr("the stored token was deleted"));
  EXPECT_THAT(Log(), Not(HasSubstr("stale-access")));
}

// Lists around the sizes a statement binds (16, 128 and 512 identifiers) and
// past them, with every kind of record, activities saved for another course
// and users' records of other users: the same bytes as reading item by item.
TEST_F(ApiIntegrationTest, LongModuleListsAnswerAsReadItemByItem) {
  // These statements fill records for item ids from 1001 up, using MariaDB sequence tables. Every
  // fourth seq has no activity, every seventh activity belongs to course 8, and own records are
  // spread over users 1 to 3.
  for (const char* sql : {
           "INSERT INTO category (id, name) VALUES (1, 'Reading'), (2, 'Lab'), (3, 'Quiz')",
           "INSERT INTO activity (moduleitemid, courseid, startdate, stopdate, estimated, updated, visible) "
           "SELECT 1000 + seq, IF(seq % 7 = 0, 8, 7), "
           "IF(seq % 3 = 0, NULL, '2024-03-01 10:00:00' + INTERVAL seq MINUTE), "
           "IF(seq % 5 = 0, NULL, '2024-04-01 00:00:00' + INTERVAL seq HOUR), "
           "IF(seq % 2 = 0, NULL, seq / 8), '2024-01-01 00:00:00' + INTERVAL seq SECOND, seq % 3 != 1 "
           "FROM seq_1_to_2100 WHERE seq % 4 != 0",
           "INSERT INTO activity_category (activityid, categoryid) "
           "SELECT a.id, c.id FROM activity a JOIN category c ON (a.moduleitemid + c.id) % 3 != 0",
           "INSERT INTO activity_user (moduleitemid, userid, estimated, imported) "
           "SELECT 1000 + seq, 1 + seq % 3, IF(seq % 2 = 0, seq / 4, NULL), "
           "IF(seq % 3 = 0, '2024-05-01 08:00:00', NULL) FROM seq_1_to_2100 WHERE seq % 5 != 0",
           "INSERT INTO instruction (moduleid, instruction) "
           "SELECT 100 + seq, CONCAT('Read part ', seq) FROM seq_1_to_80 WHERE seq % 2 = 0",
       }) {
    testing::ExecSQL(db_name_, sql);
  }
  // The planning is switched on so that the student's reads list the visible items.
  ASSERT_EQ(Serve(kTeacher, "PUT", "/api/planning/active", "true").status(), 200);

  for (int items : {1, 16, 17, 128, 129, 512, 513, 1024, 1025, 2100}) {
    SCOPED_TRACE(items);
    std::vector<testing::FakeModule> modules;
    // Items are grouped 30 to a module: 17 items make module 101 holding 1001 to 1017, and 2100
    // items make modules 101 to 170.
    for (int at = 0; at < items; at += 30) {
      std::vector<testing::FakeItem> list;
      // Item id 1001 + i matches the rows written for seq i + 1, whose item id is 1000 + seq.
      for (int i = at; i < std::min(items, at + 30); ++i)
        list.emplace_back(1001 + i, "Item " + std::to_string(i));
      modules.emplace_back(101 + at / 30, "Module " + std::to_string(at / 30), std::move(list));
    }
    canvas_.SetModules(7, modules);

    const auto teacher = Modules(kTeacher);
    size_t listed = 0, withCategories = 0, withOwn = 0;
    for (const auto& m : teacher) {
      for (const auto& it : m.at("items").as_array()) {
        ++listed;
        withCategories += it.at("activity").as_object().contains("categories");
        withOwn += !it.at("activity_user").as_object().empty();
      }
    }
    EXPECT_EQ(listed, static_cast<size_t>(items));
    // Only above 16 items must some listed items carry categories and some carry a non-empty own
    // record.
    if (items > 16) {
      EXPECT_GT(withCategories, 0u);
      EXPECT_GT(withOwn, 0u);
    }
    // The student's answer is read only for the byte comparison with the per-item router that
    // Modules makes.
    Modules(kStudent);
  }
}

}  // namespace
}  // namespace modulon::api
