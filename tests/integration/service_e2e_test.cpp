// The whole service as main assembles it, over real TLS on a loopback port,
// with the real MariaDB and the fake Canvas: launch, authorization, the
// OAuth2 return, then the API with the session identifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/text.h"
#include "common/time.h"
#include "datastore/mysql.h"
#include "fakecanvas/fake_canvas.h"
#include "h2client/h2_client.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "logcapture/log_capture.h"
#include "mariadb/fixture.h"
#include "oauthsign/launch.h"
#include "tls/tls_client.h"

namespace modulon {
namespace {

using testing::FakeCanvas;
using testing::FakeItem;
using testing::FakeModule;

constexpr char kConsumerKey[] = "e2e-consumer";
constexpr char kConsumerSecret[] = "e2e-consumer-secret-value";
constexpr char kClientSecret[] = "e2e-client-secret-value";
constexpr char kSalt[] = "e2e-salt-long-enough-0123";
constexpr int64_t kCourse = 7;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::MariaDBAvailable()) GTEST_SKIP() << "no test MariaDB (run through scripts/test)";
    canvas_.SetClient("e2e-client", kClientSecret);
    canvas_.SetModules(kCourse,
                       {FakeModule(1, "Week 1", {FakeItem(11, "Intro"), FakeItem(12, "Lab")}),
                        FakeModule(2, "Week 2", {FakeItem(21, "Essay")}, FakeModule::Shown::Absent)});

    dir_ = std::filesystem::temp_directory_path() / ("modulon-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto cert = testing::WriteSelfSignedCert(dir_.string());
    ASSERT_TRUE(cert) << cert.error().message;

    db_ = testing::TestDatabaseName("e2e");
    auto key = app::ParseTokenKey(std::string(64, 'a'));
    ASSERT_TRUE(key);
    auto store = datastore::Open(testing::FreshDatabase(db_), *key);
    ASSERT_TRUE(store) << store.error().message;

    config::Config conf;
    conf.OAuth.ConsumerKey = kConsumerKey;
    conf.OAuth.ConsumerSecret = kConsumerSecret;
    conf.Canvas.BaseURL = canvas_.base_url();
    conf.Canvas.ClientID = "e2e-client";
    conf.Canvas.ClientSecret = kClientSecret;
    conf.Canvas.AuthURL = canvas_.auth_url();
    conf.Canvas.TokenURL = canvas_.token_url();
    conf.Canvas.RedirectURL = "https://localhost/lti/checkOAuth2";
    conf.Session.Salt = kSalt;
    service_ =
        app::BuildService(conf, std::shared_ptr<datastore::Datastore>(std::move(*store)),
                          std::make_shared<httpclient::Client>(), MODULON_SOURCE_DIR "/web/static", clock_);

    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = 0;
    opts.certPath = cert->cert;
    opts.keyPath = cert->key;
    opts.pathBodyLimits = service_->bodyLimits;
    server_ = std::make_unique<http::Server>(opts, service_->handler);
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().message;
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      if (serving_.joinable()) serving_.join();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string HostHeader() const { return "localhost:" + std::to_string(server_->port()); }

  Answer Send(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : headers) hasHost |= EqualFold(k, "Host");
    if (!hasHost) raw += "Host: " + HostHeader() + "\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    testing::TlsClient c;
    auto st = c.Connect(server_->port());
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return {};
    EXPECT_TRUE(c.Send(raw));
    auto r = c.ReadResponse(method == "HEAD");
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    return Answer{r->status, r->headers, r->body};
  }

  Answer Api(const std::string& method, const std::string& target, const std::string& session,
             const std::string& body = "", bool json = true) {
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "KS " + session}};
    if (json && !body.empty()) h.emplace_back("Content-Type", "application/json");
    return Send(method, target, h, body);
  }

  // A signed launch for the user, stamped with the service's time unless
  // timestamp is given; returns the answer (303 to Canvas or to the front end).
  Answer Launch(const std::string& userID, const std::string& roles,
                std::optional<int64_t> timestamp = std::nullopt, int64_t course = kCourse) {
    http::Request r = testing::SignedLaunchRequest({{"lti_message_type", "basic-lti-launch-request"},
                                                    {"lti_version", "LTI-1p0"},
                                                    {"custom_canvas_user_id", userID},
                                                    {"custom_canvas_course_id", std::to_string(course)},
                                                    {"custom_canvas_api_domain", "canvas.example.edu"},
                                                    {"user_id", "lti-user-" + userID},
                                                    {"roles", roles},
                                                    {"context_label", "PLAN-101"},
                                                    {"context_title", "Planning & <Design>"}},
                                                   kConsumerKey, kConsumerSecret,
                                                   "nonce-" + userID + "-" + std::to_string(++nonce_),
                                                   timestamp.value_or(clock_->Now().unix), HostHeader());
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& f : r.headers.fields()) h.emplace_back(f.name, f.value);
    return Send("POST", "/lti/launch", h, r.body);
  }

  // Launch, authorize at Canvas and come back: the session identifier.
  std::string Authorize(const std::string& userID, const std::string& roles, int64_t course = kCourse) {
    Answer launch = Launch(userID, roles, std::nullopt, course);
    EXPECT_EQ(launch.status, 303);
    const std::string& loc = launch.headers["location"];
    EXPECT_EQ(loc.rfind(canvas_.auth_url() + "?", 0), 0u) << loc;
    auto pos = loc.find("state=");
    EXPECT_NE(pos, std::string::npos);
    std::string state = loc.substr(pos + 6, 32);
    Answer back =
        Send("GET", "/lti/checkOAuth2?code=" + canvas_.IssueCode(std::stoll(userID)) + "&state=" + state);
    EXPECT_EQ(back.status, 303);
    const std::string& to = back.headers["location"];
    EXPECT_TRUE(to.starts_with("/?session=")) << to;
    const std::string session = to.substr(std::min<size_t>(to.size(), 10));
    EXPECT_NE(session, state);
    sessions_.push_back(session);
    return session;
  }

  testing::LogCapture log_;
  // The service's one clock; it stands still unless a test moves it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FromCivilUTC(2024, 11, 4, 9, 15));
  FakeCanvas canvas_;
  std::filesystem::path dir_;
  std::string db_;
  std::unique_ptr<app::Service> service_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int nonce_ = 0;
  std::vector<std::string> sessions_;
};

// The service reads the time from the one clock it was built with: the launch
// window, the tokens' expiry, the request log and the idle limit of sessions.
TEST_F(ServiceE2E, EveryPartReadsTheClockTheServiceWasBuiltWith) {
  const Time start = clock_->Now();
  const std::string teacher = Authorize("100", "Instructor");
  auto session = service_->sessions->Find(teacher);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Get()->token);
  EXPECT_EQ(session->Get()->token->Expiry, start.AddSeconds(3600));
  session.reset();

  EXPECT_EQ(Api("GET", "/api/ltiinfo", teacher).status, 200);
  EXPECT_NE(log_.Text().find(" GET /api/ltiinfo HTTP/1.1 0.00000s "), std::string::npos)
      << "no time passes on a clock that stands still\n"
      << log_.Text();

  // Stamped 61 s ahead of the service's clock, whatever the machine's says.
  Answer ahead = Launch("300", "Learner", start.unix + 61);
  EXPECT_EQ(ahead.status, 200);
  EXPECT_NE(log_.Text().find("error verifying OAuth: oauth timestamp is from the future"), std::string::npos)
      << log_.Text();

  clock_->Advance(std::chrono::hours(12) + std::chrono::minutes(5));
  Answer gone = Api("GET", "/api/ltiinfo", teacher);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "invalid session\n");
}

TEST_F(ServiceE2E, InstructorAndStudentFlow) {
  const std::string teacher = Authorize("100", "Instructor");
  const std::string student = Authorize("200", "Learner");
  ASSERT_EQ(teacher.size(), 32u);
  ASSERT_NE(teacher, student);

  // The front end's entry page is where the return sends the browser.
  Answer page = Send("GET", "/?session=" + teacher);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // Only this service's files, framed only by Canvas, no Referer carrying the session.
  EXPECT_EQ(
      page.headers["content-security-policy"],
      "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'self' " +
          canvas_.origin());
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");

  Answer info = Api("GET", "/api/ltiinfo", teacher);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers["content-type"], "application/json");
  EXPECT_EQ(info.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(info.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(info.headers.count("content-security-policy"), 0u) << "the API's answers stay as they are";
  EXPECT_EQ(
      info.body,
      "{\n  \"course_code\": \"PLAN-101\",\n  \"course_name\": \"Planning \\u0026 \\u003cDesign\\u003e\",\n"
      "  \"is_instructor\": true\n}");
  EXPECT_NE(Api("GET", "/api/ltiinfo", student).body.find("\"is_instructor\": false"), std::string::npos);

  // Before planning is active the student sees nothing and Canvas is not asked.
  canvas_.ClearRequests();
  Answer none = Api("GET", "/api/modules", student);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
  EXPECT_TRUE(canvas_.Requests().empty());

  // The instructor sees every module and item, the second module's items fetched separately.
  Answer all = Api("GET", "/api/modules", teacher);
  ASSERT_EQ(all.status, 200);
  for (const char* want : {"\"Week 1\"", "\"Intro\"", "\"Lab\"", "\"Week 2\"", "\"Essay\"",
                           "\"updated\": \"0001-01-01T00:00:00Z\""}) {
    EXPECT_NE(all.body.find(want), std::string::npos) << want << " in " << all.body;
  }

  // Student edits are refused; instructor edits stick.
  EXPECT_EQ(Api("PUT", "/api/moduleitem/12/activity/visible", student, "true").status, 401);
  EXPECT_EQ(Api("PUT", "/api/moduleitem/12/activity/visible", teacher, "true").status, 204);
  EXPECT_EQ(Api("PUT", "/api/moduleitem/12/activity/estimated", teacher, "{\"value\": 1.5}").status, 204);
  Answer instr = Api("PUT", "/api/module/1/instruction", teacher, "{\"value\": \"Read first\"}");
  EXPECT_EQ(instr.status, 200);
  EXPECT_EQ(instr.body, "\"Read first\"\n");
  EXPECT_EQ(instr.headers["content-type"], "text/plain; charset=utf-8");
  Answer on = Api("PUT", "/api/planning/active", teacher, "true");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body.front(), '"');

  // Now the student sees the one visible item, in its module, and nothing else.
  Answer visible = Api("GET", "/api/modules", student);
  ASSERT_EQ(visible.status, 200);
  EXPECT_NE(visible.body.find("\"Lab\""), std::string::npos);
  EXPECT_NE(visible.body.find("\"estimated\": 1.5"), std::string::npos);
  EXPECT_NE(visible.body.find("\"instruction\": \"Read first\""), std::string::npos);
  EXPECT_EQ(visible.body.find("\"Intro\""), std::string::npos);
  EXPECT_EQ(visible.body.find("\"Week 2\""), std::string::npos);

  // Any user may put the activity into the calendar: one event per day.
  Answer cal = Api("POST", "/api/moduleitem/12/calendarEvent", student,
                   "{\"title\": \"Lab\", \"startdate\": \"2024-02-28\", \"stopdate\": \"2024-03-01\"}");
  EXPECT_EQ(cal.status, 200) << cal.body;
  EXPECT_EQ(cal.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(canvas_.CalendarEvents().size(), 3u);
  EXPECT_NE(Api("GET", "/api/modules", student).body.find("\"imported\""), std::string::npos);

  // Secrets never reach the log.
  const std::string log = log_.Text();
  EXPECT_NE(log.find("GET /api/modules HTTP/1.1"), std::string::npos);
  std::vector<std::string> secrets{kConsumerSecret, kClientSecret, kSalt, teacher, student};
  for (const auto& id : sessions_) {
    auto s = service_->sessions->Find(id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Get()->token);
    secrets.push_back(s->Get()->token->AccessToken);
    secrets.push_back(s->Get()->token->RefreshToken);
  }
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  }
  // Tokens rest encrypted in the database.
  auto rows = testing::QuerySQL(db_, "SELECT access, refresh FROM tokens");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    for (const auto& col : row) {
      ASSERT_TRUE(col);
      for (const auto& secret : secrets) EXPECT_EQ(col->find(secret), std::string::npos);
    }
  }
}

// An instructor of one course once could change the planning of any other.
TEST_F(ServiceE2E, EditsStayInsideTheSessionsCourse) {
  canvas_.SetModules(8, {FakeModule(5, "Other week", {FakeItem(51, "Other intro")})});
  const std::string teacher7 = Authorize("100", "Instructor");
  const std::string teacher8 = Authorize("101", "Instructor", 8);
  const std::string student8 = Authorize("201", "Learner", 8);
  const Answer before = Api("GET", "/api/modules", teacher7);
  ASSERT_EQ(before.status, 200);
  canvas_.ClearRequests();

  // An item of its own course that nobody has listed yet: Canvas is asked
  // with the editor's token, and the edit goes through.
  EXPECT_EQ(Api("PUT", "/api/moduleitem/51/activity/visible", teacher8, "true").status, 204);
  const auto reads = canvas_.Requests("GET", "/api/v1/courses/8/modules");
  ASSERT_EQ(reads.size(), 1u);
  const auto session8 = service_->sessions->Find(teacher8);
  ASSERT_TRUE(session8 && session8->Get()->token);
  EXPECT_EQ(reads[0].Header("Authorization"), "Bearer " + session8->Get()->token->AccessToken);

  // Course 7's item 12 and module 1, edited from course 8.
  struct Case {
    std::string method, target, body;
    const std::string& session;
    std::string want;
  } cases[] = {
      {"PUT", "/api/moduleitem/12/activity/visible", "true", teacher8,
       "module item not found in this course"},
      {"PUT", "/api/moduleitem/12/activity/startstop", R"({"start": "2024-01-01T00:00:00Z"})", teacher8,
       "module item not found in this course"},
      {"PUT", "/api/moduleitem/12/activity/estimated", R"({"value": 9})", teacher8,
       "module item not found in this course"},
      {"POST", "/api/moduleitem/12/activity/categories", R"({"id": 1})", teacher8,
       "module item not found in this course"},
      {"DELETE", "/api/moduleitem/12/activity/category/1", "", teacher8,
       "module item not found in this course"},
      {"PUT", "/api/module/1/instruction", R"({"value": "Hijacked"})", teacher8,
       "module not found in this course"},
      {"PUT", "/api/moduleitem/12/activityUser/estimated", R"({"value": 3})", student8,
       "module item not found in this course"},
      {"POST", "/api/moduleitem/12/calendarEvent",
       R"({"title": "Lab", "startdate": "2024-02-28", "stopdate": "2024-03-01"})", student8,
       "module item not found in this course"},
  };
  for (const auto& c : cases) {
    Answer a = Api(c.method, c.target, c.session, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.want + "\n") << c.method << " " << c.target;
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  }
  // Course 7 was never read with course 8's tokens, no event reached a
  // calendar, and course 7 looks as it did.
  EXPECT_TRUE(canvas_.Requests("GET", "/api/v1/courses/7/modules").empty());
  EXPECT_TRUE(canvas_.CalendarEvents().empty());
  EXPECT_EQ(Api("GET", "/api/modules", teacher7).body, before.body);
  EXPECT_NE(log_.Text().find("API.ModuleInstructionPUT: module 1 is not in course 8"), std::string::npos);
}

// The same requests over HTTP/1.1 and HTTP/2 get the same answers: status,
// body and every header but those of the connection and the date.
TEST_F(ServiceE2E, HTTP2AnswersAsHTTP11Does) {
  const std::string teacher = Authorize("100", "Instructor");
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "KS " + teacher}};
  auto json = auth;
  json.emplace_back("Content-Type", "application/json");
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"GET", "/?session=" + teacher, {}, ""},
      {"GET", "/sv/index.html", {}, ""},
      {"HEAD", "/en/index.html", {}, ""},
      {"GET", "/en//index.html", {}, ""},
      {"GET", "/no/such/file", {}, ""},
      {"GET", "/api/ltiinfo", auth, ""},
      {"GET", "/api/ltiinfo", {}, ""},
      {"GET", "/api/modules", auth, ""},
      {"PUT", "/api/moduleitem/12/activity/visible", json, "true"},
      {"PUT", "/api/moduleitem/12/activity/visible", json, "yes"},
      {"PUT", "/api/moduleitem/99/activity/visible", json, "true"},
      {"POST",
       "/lti/launch",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "oauth_consumer_key=x"},
      {"GET", "/lti/checkOAuth2?state=0123&code=1", {}, ""},
  };
  const auto comparable = [](std::map<std::string, std::string> h) {
    for (const char* name : {"date", "connection", "keep-alive"}) h.erase(name);
    return h;
  };
  testing::H2Client h2;
  ASSERT_TRUE(h2.Connect(server_->port()).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Answer one = Send(c.method, c.target, c.headers, c.body);
    const int32_t id =
        h2.Submit(c.method, c.target, c.headers, c.body.empty() ? std::nullopt : std::optional(c.body));
    ASSERT_TRUE(h2.Wait(id).has_value());
    const auto& two = h2.Response(id);
    EXPECT_NE(one.status, 0);
    EXPECT_EQ(two.status, one.status);
    EXPECT_EQ(two.body, one.body);
    EXPECT_EQ(comparable(two.headers), comparable(one.headers));
  }
  EXPECT_NE(log_.Text().find(" GET /api/modules HTTP/2.0 "), std::string::npos) << log_.Text();
}

TEST_F(ServiceE2E, FrameRefusalsAndFallThrough) {
  const std::string teacher = Authorize("100", "Instructor");
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string want;
    bool frame;  // the API's headers are on the answer
  };
  const std::vector<Case> cases = {
      {"GET", "/api/ltiinfo", {}, "", 401, "authorization failed\n", true},
      {"GET",
       "/api/ltiinfo",
       {{"Authorization", "Bearer " + teacher}},
       "",
       401,
       "wrong authorization type\n",
       true},
      {"GET", "/api/ltiinfo", {{"Authorization", "KS"}}, "", 401, "wrong authorization type\n", true},
      {"GET",
       "/api/ltiinfo",
       {{"Authorization", "KS 0123456789abcdef0123456789abcdef"}},
       "",
       401,
       "invalid session\n",
       true},
      {"GET", "/api/ltiinfo", {{"Authorization", "KS  " + teacher}}, "", 401, "invalid session\n", true},
      {"GET", "/api/modules/", {{"Authorization", "KS " + teacher}}, "", 404, "404 page not found\n", false},
      {"POST", "/api/modules", {{"Authorization", "KS " + teacher}}, "", 404, "404 page not found\n", false},
      {"PUT",
       "/api/planning/active",
       {{"Authorization", "KS " + teacher}, {"Content-Type", "application/json; charset=utf-8"}},
       "true",
       404,
       "404 page not found\n",
       false},
      {"GET", "/lti/launch", {}, "", 404, "404 page not found\n", false},
      {"PUT",
       "/api/moduleitem/5/activity/startstop",
       {{"Authorization", "KS " + teacher}, {"Content-Type", "application/json"}},
       "{\"start\": \"2024-01-01\"}",
       400,
       "",
       true},
  };
  const size_t before = service_->sessions->Size();
  for (const auto& c : cases) {
    Answer a = Send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.method << " " << c.target;
    }
    EXPECT_EQ(a.headers.count("access-control-allow-origin") == 1, c.frame) << c.method << " " << c.target;
    if (c.status == 400) {
      EXPECT_EQ(a.body.rfind("failed to decode payload: ", 0), 0u) << a.body;
    }
  }
  // Identifiers that no launch produced leave nothing behind.
  EXPECT_EQ(service_->sessions->Size(), before);

  // A path not in clean form is redirected before the router, without a log line.
  Answer moved = Send("GET", "/en//index.html");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/en/index.html");
  EXPECT_EQ(log_.Text().find("/en//index.html"), std::string::npos);
}

// One request with a long numeric path once overflowed the router's stack and
// ended the process for everybody.
TEST_F(ServiceE2E, LongTargetsAndLargeLaunchesAreRefusedAndServingGoesOn) {
  const std::string teacher = Authorize("100", "Instructor");
  const std::vector<std::pair<std::string, std::string>> json{{"Authorization", "KS " + teacher},
                                                              {"Content-Type", "application/json"}};
  const auto itemPath = [](size_t digits) {
    return "/api/moduleitem/" + std::string(digits, '9') + "/activity/visible";
  };
  Answer tooLong = Send("PUT", itemPath(60 * 1024), json, "true");
  EXPECT_EQ(tooLong.status, 414);
  EXPECT_EQ(tooLong.body, "414 URI Too Long\n");
  // Just under the limit the router matches the route digit by digit (the id
  // saturates, and nothing is stored for an item of no course).
  EXPECT_EQ(Send("PUT", itemPath(8000), {{"Content-Type", "application/json"}}, "true").status, 401);

  // A launch form is a few kilobytes: a larger one is refused by its
  // Content-Length, before its body is read (so none is sent here: the server
  // closes the connection, and a client still sending would see it reset).
  for (const std::string path : {"/lti/launch", "/lti/%6caunch", "https://localhost/lti/launch"}) {
    testing::TlsClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    ASSERT_TRUE(
        c.Send("POST " + path + " HTTP/1.1\r\nHost: " + HostHeader() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 65537\r\n\r\n"));
    auto big = c.ReadResponse();
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->status, 413) << path;
  }
  // 64 KiB itself passes the cap (and fails as a launch).
  EXPECT_EQ(Send("POST", "/lti/launch", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "a=" + std::string(64 * 1024 - 2, 'x'))
                .status,
            400);

  EXPECT_EQ(Api("GET", "/api/ltiinfo", teacher).status, 200);
}

// A student can hand the authorization address of their own launch to a
// teacher; the teacher's permission must not become the student's token.
TEST_F(ServiceE2E, AuthorizationByAnotherUserLeavesBothAsTheyWere) {
  const std::string teacher = Authorize("100", "Instructor");
  canvas_.ClearRequests();
  Answer launch = Launch("200", "Learner");
  ASSERT_EQ(launch.status, 303);
  const std::string& loc = launch.headers["location"];
  const std::string state = loc.substr(loc.find("state=") + 6, 32);

  // The teacher approves the student's address: Canvas issues the teacher's code.
  Answer back = Send("GET", "/lti/checkOAuth2?code=" + canvas_.IssueCode(100) + "&state=" + state);
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(back.body, "the permission was given by another Canvas user than the one who opened modulon\n");

  EXPECT_EQ(testing::QuerySQL(db_, "SELECT userid FROM tokens").size(), 1u) << "only the teacher's own token";
  ASSERT_EQ(canvas_.Requests("POST", "/login/oauth2/token").size(), 1u);
  canvas_.ClearRequests();
  // The student's session has no token; the token obtained for the teacher was never used.
  const std::string student = crypto::MD5Hex(std::string(kSalt) + ":canvas.example.edu:lti-user-200:7");
  ASSERT_NE(service_->sessions->Find(student), nullptr);
  EXPECT_FALSE(service_->sessions->Find(student)->Get()->token);
  for (const char* path : {"/api/ltiinfo", "/api/modules"}) {
    Answer a = Api("GET", path, student);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "invalid session\n");
  }
  for (const auto& r : canvas_.Requests()) EXPECT_NE(r.Path(), "/api/v1/courses/7/modules") << r.target;
  EXPECT_EQ(Api("GET", "/api/ltiinfo", teacher).status, 200);
}

}  // namespace
}  // namespace modulon
