/*
 * Tests the request router and the path cleaning in front of it. A Router tries its entries in the
 * order they were added. A sub-router claims a prefix but passes any request none of its routes
 * match back to the root's later entries. Routes can require a method, an exact header value, and
 * template variables that each take one segment. Middlewares wrap only the route that matched, the
 * root's outside the sub-router's. Serve reports whether anything matched, ServeHTTP adds the 404,
 * Blocks decides hand-off to the worker pool, and CleanPathMux answers unclean paths with a
 * redirect before routing.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static.h"
#include "logcapture/log_capture.h"
#include "loggermw.h"

namespace modulon::http {
namespace {

// Each handler answers with its own name, so a case can tell who served it.
Handler Named(std::string name) {
  // Each variable is appended as "k=v;" in the order r.vars iterates. The expected bodies list
  // category_id before id, so they depend on that order.
  return [name](Request& r, ResponseWriter& w) {
    std::string vars;
    for (const auto& [k, v] : r.vars) vars += k + "=" + v + ";";
    w.Write(name + (vars.empty() ? "" : " " + vars));
  };
}

// A router shaped like the service's: two sub-routers, then three prefixes.
struct ServiceRouter {
  Router root;
  // Every middleware that runs appends its name here, and the tests compare the whole list per
  // request.
  std::vector<std::string> trace;  // middlewares that ran, outside in

  Middleware Recorder(std::string name) {
    // The middleware captures this, so its trace belongs to the object that registered it. Each
    // case builds a fresh ServiceRouter so that traces never mix.
    return [this, name](Handler next) {
      return [this, name, next](Request& r, ResponseWriter& w) {
        trace.push_back(name);
        next(r, w);
      };
    };
  }

  ServiceRouter() {
    root.Use(Recorder("root"));
    Router& lti = root.Subrouter("/lti/");
    lti.Handle("/launch", Named("launch")).Methods({"POST"});
    // No Methods call here, so any method, including DELETE, reaches checkOAuth2.
    lti.Handle("/checkOAuth2", Named("checkOAuth2"));
    Router& api = root.Subrouter("/api/");
    api.Use(Recorder("api1"));
    api.Use(Recorder("api2"));
    api.Handle("/modules", Named("modules")).Methods({"GET"});
    // Headers requires the exact value. "application/json; charset=utf-8" does not match, and that
    // request falls through to static-root.
    api.Handle("/module/{id:[0-9]+}/instruction", Named("instruction"))
        .Methods({"PUT"})
        .Headers("Content-Type", "application/json");
    api.Handle("/moduleitem/{id:[0-9]+}/activity/category/{category_id:[0-9]+}", Named("categoryDELETE"))
        .Methods({"DELETE"});
    root.PathPrefix("/sv/", Named("static-sv"));
    root.PathPrefix("/en/", Named("static-en"));
    // The "/" prefix comes last because it takes every path. Any entry added after it would never
    // be reached.
    root.PathPrefix("/", Named("static-root"));
  }
};

TEST(RouterTest, EntriesAreTriedInOrderAndSubRoutersPassUnmatchedRequestsOn) {
  struct Case {
    std::string method;
    std::string path;
    std::string content_type;  // "" for none
    std::string served_by;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> root_only = {"root"};
  const std::vector<std::string> api_chain = {"root", "api1", "api2"};
  // The cases show that a method or header mismatch inside a sub-router falls through to
  // static-root with only the root middleware in the trace. A trailing slash, a change of case, or
  // a non-digit id also miss. The api middlewares run, api1 before api2, only when an api route
  // matched.
  const Case cases[] = {
      {"POST", "/lti/launch", "", "launch", root_only},
      {"GET", "/lti/launch", "", "static-root", root_only},
      {"DELETE", "/lti/checkOAuth2", "", "checkOAuth2", root_only},
      {"GET", "/lti/checkOAuth2/", "", "static-root", root_only},
      {"GET", "/api/modules", "", "modules", api_chain},
      {"POST", "/api/modules", "", "static-root", root_only},
      {"GET", "/api/modules/", "", "static-root", root_only},
      {"GET", "/api/Modules", "", "static-root", root_only},
      {"PUT", "/api/module/42/instruction", "application/json", "instruction id=42;", api_chain},
      {"PUT", "/api/module/42/instruction", "application/json; charset=utf-8", "static-root", root_only},
      {"PUT", "/api/module/42/instruction", "", "static-root", root_only},
      {"PUT", "/api/module/4x/instruction", "application/json", "static-root", root_only},
      {"PUT", "/api/module//instruction", "application/json", "static-root", root_only},
      {"DELETE", "/api/moduleitem/7/activity/category/9", "", "categoryDELETE category_id=9;id=7;",
       api_chain},
      {"DELETE", "/api/moduleitem/7/activity/category/9/x", "", "static-root", root_only},
      {"GET", "/api/unknown", "", "static-root", root_only},
      {"GET", "/sv/", "", "static-sv", root_only},
      {"GET", "/sv/app.js", "", "static-sv", root_only},
      {"GET", "/sv", "", "static-root", root_only},
      {"GET", "/en/x", "", "static-en", root_only},
      {"GET", "/", "", "static-root", root_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.content_type + "]");
    ServiceRouter s;
    auto r = NewRequest(c.method, c.path);
    ASSERT_TRUE(r.has_value());
    if (!c.content_type.empty()) r->headers.Set("Content-Type", c.content_type);
    BufferedResponse w;
    s.root.ServeHTTP(*r, w);
    // The catch-all prefix serves everything left over, so each case ends in 200.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.served_by);
    EXPECT_EQ(s.trace, c.trace);
  }
}

TEST(RouterTest, NothingMatchingGives404AndNever405) {
  Router root;
  bool mw_ran = false;
  root.Use([&](Handler next) {
    return [&, next](Request& r, ResponseWriter& w) {
      mw_ran = true;
      next(r, w);
    };
  });
  root.Handle("/only", Named("only")).Methods({"GET"});
  Router& sub = root.Subrouter("/sub/");
  sub.Handle("/x", Named("x")).Methods({"POST"});

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/only"}, {"GET", "/sub/x"}, {"GET", "/elsewhere"}}) {
    SCOPED_TRACE(method + " " + path);
    mw_ran = false;
    auto r = NewRequest(method, path);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    // Serve writes nothing when no entry matches and leaves the 404 to ServeHTTP. A wrong method
    // on a known path still gives 404, never 405.
    EXPECT_FALSE(root.Serve(*r, w));
    EXPECT_FALSE(w.wroteHeader());
    root.ServeHTTP(*r, w);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(mw_ran) << "middlewares run only around a matched route";
  }
}

TEST(RouterTest, TemplateVariablesTakeOneSegment) {
  Router root;
  root.Handle("/files/{name}/meta", Named("meta"));
  root.Handle("/n/{id:[0-9]+}", Named("n"));
  struct Case {
    std::string path;
    bool served;
    std::string body;
  };
  // A variable takes exactly one non-empty segment. A digits variable keeps leading zeros, because
  // it is passed on as text, "0042".
  const Case cases[] = {
      {"/files/a.txt/meta", true, "meta name=a.txt;"},
      {"/files/a/b/meta", false, ""},
      {"/files//meta", false, ""},
      {"/files/meta", false, ""},
      {"/n/0042", true, "n id=0042;"},
      {"/n/42x", false, ""},
      {"/n/", false, ""},
      {"/n/42/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = NewRequest("GET", c.path);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    EXPECT_EQ(root.Serve(*r, w), c.served);
    EXPECT_EQ(w.body(), c.body);
  }
}

// The matched route names itself in the request, for the metrics: the
// template without its patterns, or the prefix; nothing when none matched.
TEST(RouterTest, ServedRequestsCarryTheirRoutesName) {
  ServiceRouter s;
  struct Case {
    std::string method, path, route;
  } cases[] = {
      {"POST", "/lti/launch", "/lti/launch"},
      {"GET", "/api/modules", "/api/modules"},
      {"DELETE", "/api/moduleitem/12/activity/category/3",
       "/api/moduleitem/{id}/activity/category/{category_id}"},
      {"GET", "/sv/index.html", "/sv/*"},
      {"GET", "/anything", "/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = NewRequest(c.method, c.path);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    ASSERT_TRUE(s.root.Serve(*r, w));
    // Serve stores the matched route's name in the request. Templates lose their patterns and
    // prefixes get "*", so one name covers all ids.
    EXPECT_EQ(r->route, c.route);
  }
  Router empty;
  auto r = NewRequest("GET", "/api/modules");
  BufferedResponse w;
  // A router with no entries matches nothing and leaves the route name empty.
  EXPECT_FALSE(empty.Serve(*r, w));
  EXPECT_EQ(r->route, "");
}

TEST(RouterTest, TemplatesOutsideTheSupportedFormsAreRefusedWhenAdded) {
  Router root;
  // Each template uses a form the other tests never do: a pattern with braces of its own, a ".*"
  // pattern, text after a variable in the same segment, or an empty variable. Handle throws
  // invalid_argument when the template is added, before any request.
  for (const std::string tmpl : {"/code/{code:[A-Z]{2}}", "/x/{id:.*}", "/f/{name}.json", "/v/{}"}) {
    SCOPED_TRACE(tmpl);
    EXPECT_THROW(root.Handle(tmpl, Named("x")), std::invalid_argument);
  }
}

// A path of tens of thousands of digits once overflowed the matcher's stack.
TEST(RouterTest, VeryLongPathsAreMatchedWithoutRecursion) {
  ServiceRouter s;
  // Each id and category_id segment is 200,000 digits long. The second path ends its first run in
  // "x", so the digit pattern must fail after scanning it and let static-root take the request.
  const std::string digits(200'000, '7');
  for (const auto& [path, served_by] : std::vector<std::pair<std::string, std::string>>{
           {"/api/moduleitem/" + digits + "/activity/category/" + digits, "categoryDELETE"},
           {"/api/moduleitem/" + digits + "x/activity/category/1", "static-root"}}) {
    auto r = NewRequest("DELETE", path);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    ASSERT_TRUE(s.root.Serve(*r, w));
    // Only the body's start is compared, because Named appends both huge variable values.
    EXPECT_EQ(w.body().substr(0, served_by.size()), served_by);
  }
}

// Which requests the server hands to its worker pool: those of routes that
// keep the default, those BlocksWhen accepts, never a 404.
TEST(RouterTest, RoutesSayWhetherTheyBlock) {
  // By default a matched route blocks, Inline makes it not block, and BlocksWhen decides per
  // request. For "categories", Inline followed by BlocksWhen(nullptr) ends up blocking, so a null
  // check restores the default. Unmatched requests never block.
  Router root;
  Router& api = root.Subrouter("/api/");
  api.Handle("/modules", Named("modules")).Methods({"GET"});
  api.Handle("/ltiinfo", Named("ltiinfo")).Methods({"GET"}).Inline();
  api.Handle("/planning", Named("planning")).Methods({"GET"}).BlocksWhen([](const Request& r) {
    return r.headers.Get("Authorization") == "KS good";
  });
  // A later call replaces an earlier one.
  api.Handle("/categories", Named("categories")).Inline().BlocksWhen(nullptr);
  root.PathPrefix("/en/", Named("static")).Inline();

  struct Case {
    std::string method;
    std::string target;
    std::string auth;
    bool blocks;
  };
  const Case cases[] = {
      {"GET", "/api/modules", "", true},
      {"GET", "/api/ltiinfo", "KS good", false},
      {"GET", "/api/planning", "KS good", true},
      {"GET", "/api/planning", "KS bad", false},
      {"GET", "/api/planning", "", false},
      {"GET", "/api/categories", "", true},
      {"GET", "/en/index.html", "", false},
      {"POST", "/api/modules", "", false},  // no route: 404
      {"GET", "/nowhere", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.auth);
    auto r = NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    if (!c.auth.empty()) r->headers.Set("Authorization", c.auth);
    EXPECT_EQ(root.Blocks(*r), c.blocks);
  }
}

// The clean-path redirect answers at once; what it lets through blocks as the
// router says. Each path is compared with what CleanPath makes of it.
TEST(CleanPathTest, RedirectsNeverBlock) {
  // CleanPathBlocks returns false for any path CleanPath would change, since the redirect is
  // answered at once. Otherwise it defers to the given check, which here always says yes.
  const BlockingCheck blocks = CleanPathBlocks([](const Request&) { return true; });
  const std::string paths[] = {"",    "/",     "/a",      "/a/",     "/a/b",   "a/b",
                               "//",  "/a//b", "/a/.",    "/a/./b",  "/a/..",  "/../a",
                               "/.a", "/a..",  "/...",    "/a/b/",   "/a/b//", "/./",
                               "/..", "/.",    "/a/.../", "/a/.b/c", "/sv/",   "/en//app.js"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    Request r;
    r.method = "GET";
    r.path = p;
    EXPECT_EQ(blocks(r), CleanPath(p) == p);
  }
  // Requests the redirect leaves alone, whatever their path.
  Request connect;
  connect.method = "CONNECT";
  connect.path = "/a//b";
  EXPECT_TRUE(blocks(connect));
  Request star;
  star.method = "OPTIONS";
  star.path = "*";
  EXPECT_TRUE(blocks(star));
  // Without a check of its own, the rest blocks.
  Request clean;
  clean.method = "GET";
  clean.path = "/a";
  // A null check means a clean path blocks, and a check of its own that says no is obeyed.
  EXPECT_TRUE(CleanPathBlocks(nullptr)(clean));
  EXPECT_FALSE(CleanPathBlocks([](const Request&) { return false; })(clean));
}

TEST(CleanPathTest, Table) {
  // Dots and doubled slashes collapse, and ".." never climbs above the root. A trailing slash
  // survives, as in "/a/b/../" becoming "/a/". An empty or relative path gains a leading "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/en/app.js", "/en/app.js"},
      {"/en//app.js", "/en/app.js"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/sv/", "/sv/"},
      {"/a/.", "/a"},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

class CleanPathMuxTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return log_.Lines(); }

  // Collects the lines logged while a test runs; tests read them with Lines and reset them with
  // Clear.
  testing::LogCapture log_;
};

TEST_F(CleanPathMuxTest, RedirectsPathsNotInCleanFormBeforeTheRouterAndLogsNothing) {
  Router root;
  // LoggerMW is a root middleware, so only requests that reach a matched route produce a log line.
  root.Use([](Handler next) { return LoggerMW(std::move(next)); });
  root.PathPrefix("/", Named("static"));
  Handler mux = CleanPathMux([&root](Request& r, ResponseWriter& w) { root.ServeHTTP(r, w); });

  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // The Location keeps the query and redirects POST too. Encoded dots are decoded and then cleaned
  // away, while the decoded blank is escaped again as "%20".
  const Case cases[] = {
      {"GET", "/en//app.js", "/en/app.js"},
      {"GET", "/a/./b?x=1&y=2", "/a/b?x=1&y=2"},
      {"POST", "/a/../b", "/b"},
      {"GET", "/%2e%2e/secret.txt", "/secret.txt"},
      {"GET", "/x/%2E%2E/y%20z/", "/y%20z/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    mux(*r, w);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
  }
  // Redirects are answered before the router, so none of them is logged.
  EXPECT_TRUE(Lines().empty()) << Lines().front();

  // A clean path goes through to the router, which logs it.
  auto r = NewRequest("GET", "/en/app.js?session=abc");
  ASSERT_TRUE(r.has_value());
  BufferedResponse w;
  mux(*r, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "static");
  ASSERT_EQ(Lines().size(), 1u);
  // The log line carries the method, the path without its query, and the protocol, so
  // "session=abc" stays out of the log.
  EXPECT_NE(Lines()[0].find(" GET /en/app.js HTTP/1.1 "), std::string::npos) << Lines()[0];
}

TEST_F(CleanPathMuxTest, ServiceRouteTableServesTheDeployedEntryPages) {
  // The service's table with its empty sub-routers and the static directories
  // of this repository.
  const std::string web = std::string(MODULON_SOURCE_DIR) + "/web/static";
  Router root;
  root.Use([](Handler next) { return LoggerMW(std::move(next)); });
  root.Subrouter("/lti/").Handle("/launch", Named("launch")).Methods({"POST"});
  root.Subrouter("/api/").Handle("/modules", Named("modules")).Methods({"GET"});
  root.PathPrefix("/sv/", FileServer(web + "/sv", "/sv/"));
  root.PathPrefix("/en/", FileServer(web + "/en", "/en/"));
  root.PathPrefix("/", FileServer(web + "/en"));
  Handler mux = CleanPathMux([&root](Request& r, ResponseWriter& w) { root.ServeHTTP(r, w); });

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body_has;
    std::string logged;  // the request part of the log line
  };
  // Every case, the 404s included, logs exactly one line, so the "/" file server matched and
  // produced those 404s itself. POST to "/api/modules" and GET to "/lti/launch" miss their
  // sub-routes and end up there. "/sv" lacks the slash that the "/sv/" prefix needs.
  const Case cases[] = {
      {"GET", "/", 200, "lang=\"en\"", "GET / HTTP/1.1"},
      {"GET", "/?session=abc", 200, "lang=\"en\"", "GET / HTTP/1.1"},
      {"GET", "/en/", 200, "lang=\"en\"", "GET /en/ HTTP/1.1"},
      {"GET", "/sv/", 200, "lang=\"sv\"", "GET /sv/ HTTP/1.1"},
      {"GET", "/sv", 404, "404 page not found", "GET /sv HTTP/1.1"},
      {"POST", "/api/modules", 404, "404 page not found", "POST /api/modules HTTP/1.1"},
      {"GET", "/lti/launch", 404, "404 page not found", "GET /lti/launch HTTP/1.1"},
      {"POST", "/lti/launch", 200, "launch", "POST /lti/launch HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_.Clear();
    auto r = NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    BufferedResponse w;
    mux(*r, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_NE(w.body().find(c.body_has), std::string::npos) << w.body();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" " + c.logged + " "), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace modulon::http
