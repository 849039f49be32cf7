/*
 * Tests the metering layer. MeterCanvas wraps an HTTP doer and counts each Canvas request by a
 * kind taken from its URL path and an outcome class; on the given token URL it also counts
 * refresh-token renewals. MeterRequests wraps a request handler and counts answers by route
 * template, method and status, with a duration histogram per route. OpsHandler serves liveness,
 * readiness and the registry's text from a readiness callback. Each test builds a fresh
 * ServiceMetrics so counters start at zero, then reads them through Value(labels) and
 * registry.Write().
 */
#include "servicemetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/response.h"
#include "http/router.h"
#include "mocks/mock_datastore.h"

namespace modulon::app {
namespace {

// A successful Result holding only a status, with other response fields defaulted; Fail(...) makes
// the failing counterpart.
Result<httpclient::Response> Answer(int status) {
  httpclient::Response r;
  r.status = status;
  return r;
}

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;

// Each request to Canvas by kind and outcome; renewals by theirs.
TEST(ServiceMetricsTest, CanvasRequestsByKindAndOutcome) {
  // Given to MeterCanvas so that requests to this URL are classed "token" and checked for
  // renewals.
  constexpr char kToken[] = "https://canvas.test/login/oauth2/token";
  struct Case {
    std::string method, url, body;
    Result<httpclient::Response> answer;
    // The kind comes from the path, whatever the query: "/courses/7/modules" gives modules, and an
    // unknown path gives "other". The outcome is the status class, so 429 gives "4xx", or "error"
    // when the doer fails. Renewal is set only for a refresh_token grant: 2xx gives "renewed", any
    // other status "refused", a failure "failed". An authorization_code grant counts none.
    std::string kind, outcome, renewal;
  } cases[] = {
      {"GET", "https://canvas.test/api/v1/courses/7/modules?include[]=items&per_page=100", "", Answer(200),
       "modules", "2xx", ""},
      {"GET", "https://canvas.test/api/v1/courses/7/modules/3/items?page=2", "", Answer(429), "module_items",
       "4xx", ""},
      {"POST", "https://canvas.test/api/v1/calendar_events?calendar_event[title]=x", "", Answer(503),
       "calendar_events", "5xx", ""},
      {"GET", "https://canvas.test/api/v1/users/self", "", Fail("connection refused"), "users_self", "error",
       ""},
      {"POST", kToken, "grant_type=refresh_token&refresh_token=r", Answer(200), "token", "2xx", "renewed"},
      {"POST", kToken, "grant_type=refresh_token&refresh_token=r", Answer(400), "token", "4xx", "refused"},
      {"POST", kToken, "grant_type=refresh_token&refresh_token=r", Fail("timeout"), "token", "error",
       "failed"},
      {"POST", kToken, "grant_type=authorization_code&code=c", Answer(200), "token", "2xx", ""},
      {"GET", "https://canvas.test/api/v1/accounts", "", Answer(302), "other", "3xx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    ServiceMetrics m;
    auto next = std::make_shared<testing::MockDoer>();
    // WillOnce requires exactly one call through to the wrapped doer per request.
    EXPECT_CALL(*next, Do(_)).WillOnce(Return(c.answer));
    auto doer = MeterCanvas(next, m, kToken);
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.body;
    auto res = doer->Do(req);
    // The wrapper passes success or failure through unchanged.
    EXPECT_EQ(bool(res), bool(c.answer));
    EXPECT_EQ(m.canvasRequests.Value({c.kind, c.outcome}), 1u);
    const std::string text = m.registry.Write();
    EXPECT_THAT(text,
                HasSubstr("modulon_canvas_request_duration_seconds_count{kind=\"" + c.kind + "\"} 1\n"));
    // All three renewal labels are checked, so a case raises at most the one it names.
    for (std::string_view renewal : {"renewed", "refused", "failed"}) {
      EXPECT_EQ(m.tokenRenewals.Value({renewal}), renewal == c.renewal ? 1u : 0u) << renewal;
    }
  }
}

// By route template, never the raw path; a handler that throws counts as 500.
TEST(ServiceMetricsTest, AnswersByRouteMethodAndStatus) {
  ServiceMetrics m;
  http::Router root;
  // The label shows the template with its pattern removed, "/n/{id}", never the matched number.
  root.Handle("/n/{id:[0-9]+}", [](http::Request&, http::ResponseWriter& w) { w.Write("n"); });
  root.Handle("/gone", [](http::Request&, http::ResponseWriter& w) { http::WriteError(w, "gone", 410); });
  root.Handle("/boom",
              [](http::Request&, http::ResponseWriter&) -> void { throw std::runtime_error("boom"); });
  auto h = MeterRequests([&root](http::Request& r, http::ResponseWriter& w) { root.ServeHTTP(r, w); }, m);
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/n/1"},  {"GET", "/n/2"},  {"PUT", "/n/3"},
               {"BREW", "/n/4"}, {"GET", "/gone"}, {"GET", "/nothing/here"}};
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.path);
    http::BufferedResponse w;
    h(*r, w);
  }
  auto r = http::NewRequest("GET", "/boom");
  http::BufferedResponse w;
  // The exception leaves the wrapper, yet the request is still counted as 500.
  EXPECT_THROW(h(*r, w), std::runtime_error);

  EXPECT_EQ(m.requests.Value({"/n/{id}", "GET", "200"}), 2u);
  EXPECT_EQ(m.requests.Value({"/n/{id}", "PUT", "200"}), 1u);
  EXPECT_EQ(m.requests.Value({"/n/{id}", "other", "200"}), 1u);
  EXPECT_EQ(m.requests.Value({"/gone", "GET", "410"}), 1u);
  EXPECT_EQ(m.requests.Value({"none", "GET", "404"}), 1u);
  EXPECT_EQ(m.requests.Value({"/boom", "GET", "500"}), 1u);
  const std::string text = m.registry.Write();
  // Four requests hit /n/{id} (two GET, one PUT, one BREW), and the histogram joins all methods.
  EXPECT_THAT(text, HasSubstr("modulon_http_request_duration_seconds_count{route=\"/n/{id}\"} 4\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/n/1")));
}

TEST(ServiceMetricsTest, OperatorEndpoints) {
  ServiceMetrics m;
  // One counted request, so the expected /metrics body is not empty.
  m.requests.Add({"/x", "GET", "200"});
  Status ready;
  // The callback reads ready by reference, so each case can switch readiness before calling.
  auto h = OpsHandler(m.registry, [&ready] { return ready; });
  struct Case {
    std::string method, path;
    bool ready;
    int status;
    // Liveness answers 200 even when not ready. HEAD is served like GET. Other methods get 405.
    // /metrics matches only exactly, so "/metrics/x" gives 404.
    std::string contentType, body;
  } cases[] = {
      {"GET", "/livez", false, 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", true, 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", false, 503, "text/plain; charset=utf-8", "not ready: database gone\n"},
      {"HEAD", "/livez", true, 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/metrics", true, 200, "text/plain; version=0.0.4; charset=utf-8", m.registry.Write()},
      {"POST", "/livez", true, 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"GET", "/", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/metrics/x", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Status{} means ready. The failure text follows "not ready: " in the 503 body.
    ready = c.ready ? Status{} : Status(Fail("database gone"));
    auto r = http::NewRequest(c.method, c.path);
    http::BufferedResponse w;
    h(*r, w);
    w.Finish();
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace modulon::app
