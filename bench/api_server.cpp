// The whole service as main assembles it, over TLS on a loopback port, backed
// by a private MariaDB and the fake Canvas, ready for a load generator:
//
//   MODULON_TEST_MYSQL_SOCKET=... api_server [--course MODULESxITEMS] [--static ROOT] DIR
//
// Canvas holds one course of 20 modules of 15 items (--course 50x30 for
// another size; up to 50 modules, one page of Canvas's list, and 99 items a
// module), the items inline in the module list (one Canvas request per module
// list). The static files are served from ROOT (web/static by default), with
// the layout the service expects ("ROOT/en/..."). Every item has an
// activity with two categories and a user record for the instructor, every
// module an instruction. The program launches and authorizes an instructor
// through the server as a browser would, then prints, one "name value" a line:
//
//   course_modules, course_items  the course's size
//   modules_queries            statements one /api/modules runs (counted by the server)
//   modules_admin_commands     other commands it sends the server (pings and such)
//   modules_body_bytes         size of its answer
//   ping_median_us             round trip of a ping on a pooled connection
//   query_floor_ms             ping_median_us times modules_queries
//   parts_datastore_ms         the list's datastore reads alone, called directly
//   parts_planning_us, parts_instructions_us, parts_activities_us (two
//   statements), parts_users_us, parts_ping_us
//                              each read alone, and a ping between them
//   parts_canvas_ms            the Canvas module list alone, called directly
//   floor_ms                   parts_canvas_ms plus ping_median_us times modules_queries:
//                              what the list costs if every statement were a ping
//   parts_request_ms           the whole request on a kept-alive connection
//   port, session              where to send requests and the "KS" identifier
//   cert, key                  the self-signed certificate it serves (in DIR)
//   ready 1
//
// (medians, the calls one after the other on this thread) and serves until
// SIGTERM or SIGINT, when it measures the ping once more (ping_after_median_us).
// SIGUSR1 takes the measurements from ping_median_us to floor_ms again
// and prints them followed by "measured N": a floor taken right beside a load
// run, since the ping drifts while the database settles after the seeding.
// The service's log goes to stderr as in production.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app.h"
#include "canvas/canvas.h"
#include "common/text.h"
#include "common/time.h"
#include "datastore/mysql.h"
#include "fakecanvas/fake_canvas.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "mariadb/fixture.h"
#include "oauthsign/launch.h"
#include "tls/tls_client.h"

namespace {

using namespace modulon;

constexpr char kConsumerKey[] = "bench-consumer";
constexpr char kConsumerSecret[] = "bench-consumer-secret-value";
constexpr char kClientID[] = "bench-client";
constexpr char kClientSecret[] = "bench-client-secret-value";
constexpr char kSalt[] = "bench-salt-long-enough-0123";
constexpr char kDatabase[] = "modulon_api_bench";
constexpr int64_t kCourse = 42;
constexpr int64_t kInstructor = 100;
constexpr int kPings = 2000;
// Canvas's fake answers 50 modules a page; item identifiers leave two digits
// for the item within its module.
constexpr int kMaxModules = 50;
constexpr int kMaxItemsPerModule = 99;

struct CourseSize {
  int modules = 20;
  int itemsPerModule = 15;
  int items() const { return modules * itemsPerModule; }
};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "api_server: %s\n", msg.c_str());
  std::exit(1);
}

void Print(const std::string& name, const std::string& value) {
  std::printf("%s %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

int64_t ItemID(int module, int item) { return 1000 + module * 100 + item; }

// "MODULESxITEMS", for example "50x30".
std::optional<CourseSize> ParseCourseSize(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto modules = ParseInt64(text.substr(0, x));
  const auto items = ParseInt64(text.substr(x + 1));
  if (!modules || !items || *modules < 1 || *modules > kMaxModules || *items < 1 ||
      *items > kMaxItemsPerModule) {
    return std::nullopt;
  }
  return CourseSize{static_cast<int>(*modules), static_cast<int>(*items)};
}

std::vector<testing::FakeModule> Course(const CourseSize& size) {
  std::vector<testing::FakeModule> modules;
  for (int m = 1; m <= size.modules; ++m) {
    std::vector<testing::FakeItem> items;
    for (int i = 1; i <= size.itemsPerModule; ++i) {
      items.emplace_back(ItemID(m, i), fmt::format("Week {} reading {}", m, i));
    }
    modules.emplace_back(m, fmt::format("Week {}", m), std::move(items), testing::FakeModule::Shown::Inline);
  }
  return modules;
}

// Instructions, activities with two categories and the instructor's user
// records, through the datastore's own operations.
void Seed(datastore::Datastore& db, const CourseSize& size) {
  testing::ExecSQL(kDatabase,
                   "INSERT INTO category (id, name) VALUES (1, 'Lecture'), (2, 'Lab'), (3, 'Exam');");
  auto must = [](const Status& st, const char* what) {
    if (!st) Die(fmt::format("seeding ({}): {}", what, st.error().message));
  };
  must(db.PlanningActiveSave(kCourse, true), "planning");
  for (int m = 1; m <= size.modules; ++m) {
    must(db.InstructionSave(m, fmt::format("Read the chapters of week {} before the lecture.", m)),
         "instruction");
    for (int i = 1; i <= size.itemsPerModule; ++i) {
      const int64_t id = ItemID(m, i);
      must(db.ActivityAdd(id, kCourse), "activity");
      must(db.ActivityVisibleSave(id, true), "visible");
      must(db.ActivityEstimatedSave(id, 2.5f), "estimated");
      must(db.ActivityStartStopSave(id, *ParseRFC3339("2024-09-02T08:00:00Z"),
                                    *ParseRFC3339("2024-09-06T17:00:00Z")),
           "startstop");
      must(db.ActivityCategoryAdd(id, 1 + i % 2), "category");
      must(db.ActivityCategoryAdd(id, 3), "category");
      must(db.ActivityUserEstimatedSave(id, kInstructor, 1.5f), "user record");
    }
  }
}

// Statements executed and pings answered by the server so far.
std::map<std::string, int64_t> ServerCounters() {
  std::map<std::string, int64_t> out;
  for (const auto& row : testing::QuerySQL(
           kDatabase,
           "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute', 'Com_admin_commands', "
           "'Com_stmt_prepare')")) {
    if (row.size() == 2 && row[0] && row[1]) out[*row[0]] = std::stoll(*row[1]);
  }
  if (out.size() != 3) Die("reading the server's status counters failed");
  return out;
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Milliseconds per call of fn, the median of `runs` calls.
template <class F>
double MedianMillis(int runs, F&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return Median(std::move(ms));
}

double MedianPingMicros(datastore::MySQL& db) {
  return 1000.0 * MedianMillis(kPings, [&db] {
           if (auto st = db.Ping(); !st) Die("ping: " + st.error().message);
         });
}

// The identifiers of the course's modules and of all their items.
std::pair<std::vector<int64_t>, std::vector<int64_t>> CourseIDs(const CourseSize& size) {
  std::vector<int64_t> modules, items;
  for (int m = 1; m <= size.modules; ++m) {
    modules.push_back(m);
    for (int i = 1; i <= size.itemsPerModule; ++i) items.push_back(ItemID(m, i));
  }
  return {modules, items};
}

// The datastore reads of one instructor's module list, in the handler's order.
void ModulesReads(datastore::Datastore& db, const CourseSize& size) {
  const auto [modules, items] = CourseIDs(size);
  bool ok = bool(db.PlanningByCourseID(kCourse));
  ok = db.InstructionsByModuleIDs(modules) && ok;
  ok = db.ActivitiesByModuleItemIDs(items) && ok;
  ok = db.ActivityUsersByModuleItemIDs(items, kInstructor) && ok;
  if (!ok) Die("a datastore read of the module list failed");
}

// Each read of the list on its own, with a ping after each: medians in
// microseconds, so that the cost of a statement shows beside the ping's in
// the very same conditions.
std::map<std::string, double> ReadsBesidePings(datastore::MySQL& db, const CourseSize& size, int runs) {
  using Clock = std::chrono::steady_clock;
  const auto [modules, items] = CourseIDs(size);
  std::map<std::string, std::vector<double>> us;
  auto timed = [&us](const std::string& name, auto&& fn) {
    const auto t0 = Clock::now();
    if (!fn()) Die(name + " failed");
    us[name].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (int r = 0; r < runs; ++r) {
    timed("planning", [&] { return bool(db.PlanningByCourseID(kCourse)); });
    timed("ping", [&] { return bool(db.Ping()); });
    timed("instructions", [&] { return bool(db.InstructionsByModuleIDs(modules)); });
    timed("ping", [&] { return bool(db.Ping()); });
    timed("activities", [&] { return bool(db.ActivitiesByModuleItemIDs(items)); });
    timed("ping", [&] { return bool(db.Ping()); });
    timed("users", [&] { return bool(db.ActivityUsersByModuleItemIDs(items, kInstructor)); });
    timed("ping", [&] { return bool(db.Ping()); });
  }
  std::map<std::string, double> out;
  for (auto& [name, v] : us) out[name] = Median(std::move(v));
  return out;
}

// Sends a fixed bearer token, as the authorizing client does with a valid one.
class BearerDoer : public httpclient::Doer {
 public:
  BearerDoer(std::shared_ptr<httpclient::Doer> next, std::string token)
      : next_(std::move(next)), token_(std::move(token)) {}
  Result<httpclient::Response> Do(const httpclient::Request& req) override {
    httpclient::Request r = req;
    r.headers.emplace_back("Authorization", "Bearer " + token_);
    return next_->Do(r);
  }

 private:
  std::shared_ptr<httpclient::Doer> next_;
  std::string token_;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Answer Send(uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, "Host")) raw += k + ": " + v + "\r\n";
  }
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testing::TlsClient c;
  if (auto st = c.Connect(port); !st) Die("connect: " + st.error().message);
  if (auto st = c.Send(raw); !st) Die("send: " + st.error().message);
  auto r = c.ReadResponse();
  if (!r) Die(method + " " + target + ": " + r.error().message);
  return Answer{r->status, r->headers, r->body};
}

// A signed launch, Canvas's authorization and the return: the session identifier.
std::string Authorize(uint16_t port, testing::FakeCanvas& canvas) {
  const std::string host = "localhost:" + std::to_string(port);
  http::Request launch =
      testing::SignedLaunchRequest({{"lti_message_type", "basic-lti-launch-request"},
                                    {"lti_version", "LTI-1p0"},
                                    {"custom_canvas_user_id", std::to_string(kInstructor)},
                                    {"custom_canvas_course_id", std::to_string(kCourse)},
                                    {"custom_canvas_api_domain", "canvas.example.edu"},
                                    {"user_id", "lti-user-bench"},
                                    {"roles", "Instructor"},
                                    {"context_label", "PLAN-101"},
                                    {"context_title", "Planning"}},
                                   kConsumerKey, kConsumerSecret, "nonce-bench", Time::Now().unix, host);
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& f : launch.headers.fields()) h.emplace_back(f.name, f.value);
  Answer a = Send(port, "POST", "/lti/launch", h, launch.body);
  const std::string& loc = a.headers["location"];
  const auto pos = loc.find("state=");
  if (a.status != 303 || loc.rfind(canvas.auth_url() + "?", 0) != 0 || pos == std::string::npos) {
    Die(fmt::format("launch answered {} to {}: {}", a.status, loc, a.body));
  }
  const std::string state = loc.substr(pos + 6, 32);
  Answer back =
      Send(port, "GET", "/lti/checkOAuth2?code=" + canvas.IssueCode(kInstructor) + "&state=" + state, {});
  const std::string& to = back.headers["location"];
  if (back.status != 303 || !to.starts_with("/?session=")) {
    Die(fmt::format("OAuth2 return answered {}: {}", back.status, back.body));
  }
  return to.substr(10);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  app::KeepFreedMemory();  // as main does
  constexpr char kUsage[] =
      "usage: api_server [--course MODULESxITEMS] [--static ROOT] DIR (the certificate is written there)";
  CourseSize size;
  std::string staticRoot = MODULON_SOURCE_DIR "/web/static";
  std::string dir;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "--course" && a + 1 < argc) {
      auto parsed = ParseCourseSize(argv[++a]);
      if (!parsed) {
        Die(fmt::format("--course {}: MODULESxITEMS, 1 to {} modules of 1 to {} items", argv[a], kMaxModules,
                        kMaxItemsPerModule));
      }
      size = *parsed;
    } else if (arg == "--static" && a + 1 < argc) {
      staticRoot = argv[++a];
    } else if (dir.empty() && !arg.starts_with("--")) {
      dir = arg;
    } else {
      Die(kUsage);
    }
  }
  if (dir.empty()) Die(kUsage);
  if (!testing::MariaDBAvailable()) Die("MODULON_TEST_MYSQL_SOCKET must name a running MariaDB");

  // Every thread started from here on inherits the mask; main waits for the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::filesystem::create_directories(dir);
  auto cert = testing::WriteSelfSignedCert(dir);
  if (!cert) Die(cert.error().message);

  testing::FakeCanvas canvas;
  canvas.SetClient(kClientID, kClientSecret);
  canvas.SetModules(kCourse, Course(size));

  const std::string dsn = testing::FreshDatabase(kDatabase);
  if (dsn.empty()) Die("preparing the database failed");
  auto opened = datastore::Open(dsn, std::nullopt);
  if (!opened) Die(opened.error().message);
  std::shared_ptr<datastore::MySQL> db(std::move(*opened));
  Seed(*db, size);

  config::Config conf;
  conf.OAuth.ConsumerKey = kConsumerKey;
  conf.OAuth.ConsumerSecret = kConsumerSecret;
  conf.Canvas.BaseURL = canvas.base_url();
  conf.Canvas.ClientID = kClientID;
  conf.Canvas.ClientSecret = kClientSecret;
  conf.Canvas.AuthURL = canvas.auth_url();
  conf.Canvas.TokenURL = canvas.token_url();
  conf.Canvas.RedirectURL = "https://localhost/lti/checkOAuth2";
  conf.Session.Salt = kSalt;
  auto service = app::BuildService(conf, db, std::make_shared<httpclient::Client>(), staticRoot);

  // The options main uses, on loopback and a free port.
  http::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.certPath = cert->cert;
  opts.keyPath = cert->key;
  opts.pathBodyLimits = service->bodyLimits;
  http::Server server(opts, service->handler);
  if (auto st = server.Listen(); !st) Die(st.error().message);
  std::thread serving([&server] { server.Serve(); });
  const uint16_t port = server.port();

  const std::string session = Authorize(port, canvas);
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "KS " + session}};

  // The first list prepares the statements on a connection; the second is counted.
  int64_t queries = 0;
  for (int i = 0; i < 2; ++i) {
    const auto before = ServerCounters();
    canvas.ClearRequests();
    Answer modules = Send(port, "GET", "/api/modules", auth);
    const auto after = ServerCounters();
    if (modules.status != 200) Die(fmt::format("/api/modules answered {}: {}", modules.status, modules.body));
    const size_t items = Count(modules.body, "\"activity_user\": {\n");
    const size_t categories = Count(modules.body, "\"categories\": [");
    const size_t instructions = Count(modules.body, "\"instruction\": ");
    if (items != static_cast<size_t>(size.items()) || categories != items ||
        instructions != static_cast<size_t>(size.modules) ||
        Count(modules.body, "\"name\": \"Lab\"") + Count(modules.body, "\"name\": \"Lecture\"") != items ||
        Count(modules.body, "\"name\": \"Exam\"") != items) {
      Die(fmt::format("/api/modules lists {} items, {} with categories, {} instructions", items, categories,
                      instructions));
    }
    if (const size_t n = canvas.Requests().size(); n != 1)
      Die(fmt::format("/api/modules asked Canvas {} times", n));
    if (i == 1) {
      if (after.at("Com_stmt_prepare") != before.at("Com_stmt_prepare")) {
        Die("the counted /api/modules still prepared statements");
      }
      // Pings and other commands outside statements count as admin commands.
      queries = after.at("Com_stmt_execute") - before.at("Com_stmt_execute");
      Print("course_modules", std::to_string(size.modules));
      Print("course_items", std::to_string(size.itemsPerModule));
      Print("modules_queries", std::to_string(queries));
      Print("modules_admin_commands",
            std::to_string(after.at("Com_admin_commands") - before.at("Com_admin_commands")));
      Print("modules_body_bytes", std::to_string(modules.body.size()));
    }
  }
  if (Send(port, "GET", "/api/ltiinfo", auth).status != 200) Die("/api/ltiinfo failed");

  canvas.AddAccessToken("bench-direct");
  const canvas::Client direct =
      canvas::Client{canvas.base_url(),
                     std::make_shared<BearerDoer>(std::make_shared<httpclient::Client>(), "bench-direct")};
  const std::string request = "GET /api/modules HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nAuthorization: KS " + session + "\r\n\r\n";
  // The floor, and where a module list's time goes, part by part, each alone
  // on this thread.
  auto measure = [&] {
    const double ping = MedianPingMicros(*db);
    Print("ping_median_us", fmt::format("{:.1f}", ping));
    Print("query_floor_ms", fmt::format("{:.2f}", ping * static_cast<double>(queries) / 1000.0));
    constexpr int kRuns = 15;
    Print("parts_datastore_ms",
          fmt::format("{:.2f}", MedianMillis(kRuns, [&db, &size] { ModulesReads(*db, size); })));
    for (const auto& [name, us] : ReadsBesidePings(*db, size, 21)) {
      Print("parts_" + name + "_us", fmt::format("{:.1f}", us));
    }
    const double canvasMillis = MedianMillis(kRuns, [&direct, &size] {
      auto modules = direct.Modules(kCourse);
      if (!modules || modules->size() != static_cast<size_t>(size.modules)) Die("Canvas module list");
    });
    Print("parts_canvas_ms", fmt::format("{:.2f}", canvasMillis));
    Print("floor_ms", fmt::format("{:.2f}", canvasMillis + ping * static_cast<double>(queries) / 1000.0));
    // The whole request over one kept-alive connection, as wrk -c1 sends it.
    testing::TlsClient keep;
    if (auto st = keep.Connect(port); !st) Die("connect: " + st.error().message);
    Print("parts_request_ms", fmt::format("{:.2f}", MedianMillis(kRuns, [&keep, &request] {
                                            if (!keep.Send(request)) Die("send");
                                            auto r = keep.ReadResponse();
                                            if (!r || r->status != 200)
                                              Die("/api/modules on a kept connection");
                                          })));
  };
  measure();

  Print("port", std::to_string(port));
  Print("session", session);
  Print("cert", cert->cert);
  Print("key", cert->key);
  Print("ready", "1");

  int sig = 0;
  for (int n = 1; sigwait(&stopSignals, &sig) == 0 && sig == SIGUSR1; ++n) {
    measure();
    Print("measured", std::to_string(n));
  }
  Print("ping_after_median_us", fmt::format("{:.1f}", MedianPingMicros(*db)));
  server.Stop();
  serving.join();
  return 0;
}
