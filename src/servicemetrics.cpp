/*
 * Wraps the service's request handlers and its Canvas HTTP client so that each call is counted and
 * timed in the ServiceMetrics registry, and serves that registry on the operator's endpoints.
 * MeterRequests observes the status through StatusRecorder and records the finding in a
 * destructor, so a handler that leaves by an exception is counted too. MeterCanvas puts
 * MeteredDoer in front of another Doer. It turns each URL into a small set of kinds and each
 * status into its class, and it counts refresh-token grants as renewals. OpsHandler only reads the
 * registry it is given, so that registry must outlive the handler.
 */
#include "servicemetrics.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "common/text.h"
#include "http/form.h"

namespace modulon::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A steady clock is used, so changes to the wall clock do not distort durations.
double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Passes everything on and keeps the status the handler chose.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  // Only the first status is kept as the recorded one. Every call is still passed on to the
  // wrapped writer.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    // A body written before any header implies status 200, as the recorder then reports.
    if (status_ == 0) status_ = 200;
    w_.Write(data);
  }
  // A handler that writes nothing is recorded as 200.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

std::string_view CanvasKind(std::string_view url, std::string_view tokenURL) {
  // The token endpoint is recognized by exact equality with the configured URL, before any path
  // test.
  if (url == tokenURL) return "token";
  auto u = boost::urls::parse_uri_reference(url);
  // A URL that does not parse is searched as a whole string.
  const std::string_view path = u ? std::string_view(u->encoded_path()) : url;
  // "/items" is tested before "/modules" because a module item path such as
  // "/courses/1/modules/2/items" contains both.
  if (path.find("/items") != std::string_view::npos) return "module_items";
  if (path.find("/modules") != std::string_view::npos) return "modules";
  if (path.find("/calendar_events") != std::string_view::npos) return "calendar_events";
  if (path.ends_with("/users/self")) return "users_self";
  return "other";
}

class MeteredDoer : public httpclient::Doer {
 public:
  MeteredDoer(std::shared_ptr<httpclient::Doer> next, ServiceMetrics& m, std::string tokenURL)
      : next_(std::move(next)), m_(m), tokenURL_(std::move(tokenURL)) {}

  Result<httpclient::Response> Do(const httpclient::Request& req) override {
    const auto start = SteadyClock::now();
    // The timer covers the whole call, failures included.
    auto res = next_->Do(req);
    const std::string_view kind = CanvasKind(req.url, tokenURL_);
    static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    // The status class: 404 gives 4, so "4xx". A failed call gives 0 and a status of 600 or more
    // gives 6; both are counted as "error".
    const int cls = res ? res->status / 100 : 0;
    const std::string_view outcome = cls >= 1 && cls <= 5 ? kClasses[cls - 1] : "error";
    m_.canvasRequests.Add({kind, outcome});
    m_.canvasSeconds.Observe({kind}, SecondsSince(start));
    // Only token requests whose form body asks for grant_type refresh_token count as renewals. 2xx
    // means renewed and 4xx refused; a transport error, 5xx or any other class counts as failed.
    if (kind == "token" && http::ParseQueryLenient(req.body).Get("grant_type") == "refresh_token") {
      m_.tokenRenewals.Add({cls == 2 ? "renewed" : cls == 4 ? "refused" : "failed"});
    }
    return res;
  }

 private:
  std::shared_ptr<httpclient::Doer> next_;
  ServiceMetrics& m_;
  std::string tokenURL_;
};

}  // namespace

// Each family is registered once here. The members are references into registry, so they stay
// valid as long as this object does.
ServiceMetrics::ServiceMetrics()
    : requests(registry.AddCounter("modulon_http_requests_total",
                                   "Requests answered, by route, method and status.",
                                   {"route", "method", "status"})),
      requestSeconds(registry.AddHistogram("modulon_http_request_duration_seconds",
                                           "Time from a complete request to its answer, by route.",
                                           {"route"})),
      canvasRequests(registry.AddCounter("modulon_canvas_requests_total",
                                         "Requests to Canvas and its token endpoint, by kind and outcome.",
                                         {"kind", "outcome"})),
      canvasSeconds(registry.AddHistogram("modulon_canvas_request_duration_seconds",
                                          "Time of requests to Canvas, by kind.", {"kind"})),
      tokenRenewals(registry.AddCounter("modulon_token_renewals_total",
                                        "Renewals of Canvas access tokens, by outcome.", {"outcome"})) {}

std::string_view MethodLabel(std::string_view method) {
  // Any other method string is recorded as "other". This keeps the method label to eight values
  // whatever clients send.
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "other";
}

http::Handler MeterRequests(http::Handler next, ServiceMetrics& m) {
  return [next = std::move(next), &m](http::Request& r, http::ResponseWriter& w) {
    const auto start = SteadyClock::now();
    StatusRecorder rec(w);
    // status stays 500 if next leaves by an exception, because the assignment after the call is
    // then skipped.
    int status = 500;  // unless the handler returns
    struct Count {
      http::Request& r;
      ServiceMetrics& m;
      const int& status;
      SteadyClock::time_point start;
      // Count records in its destructor, so the request is counted and timed however the handler
      // ends. It reads status by reference, so it sees the value set after next returns.
      ~Count() {
        // Requests that no route matched share the label "none".
        const std::string_view route = r.route.empty() ? std::string_view("none") : r.route;
        const std::string code = std::to_string(status);
        m.requests.Add({route, MethodLabel(r.method), code});
        m.requestSeconds.Observe({route}, SecondsSince(start));
      }
    } count{r, m, status, start};
    next(r, rec);
    status = rec.status();
  };
}

std::shared_ptr<httpclient::Doer> MeterCanvas(std::shared_ptr<httpclient::Doer> next, ServiceMetrics& m,
                                              std::string tokenURL) {
  return std::make_shared<MeteredDoer>(std::move(next), m, std::move(tokenURL));
}

http::Handler OpsHandler(const metrics::Registry& registry, std::function<Status()> ready) {
  return [&registry, ready = std::move(ready)](http::Request& r, http::ResponseWriter& w) {
    const std::string_view path = r.path;
    // The path is checked before the method: an unknown path gets 404 even for a POST.
    if (path != "/livez" && path != "/readyz" && path != "/metrics") {
      http::WriteError(w, "404 page not found", 404);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      http::WriteError(w, "405 method not allowed", 405);
      return;
    }
    // Health and metrics answers must be current each time, so nothing may cache them.
    w.Header().Set("Cache-Control", "no-store");
    if (path == "/metrics") {
      w.Header().Set("Content-Type", metrics::kContentType);
      w.Write(registry.Write());
      return;
    }
    if (path == "/readyz") {
      // ready() runs on each /readyz request, and its error text becomes the 503 body.
      if (auto st = ready(); !st) {
        http::WriteError(w, "not ready: " + st.error().message, 503);
        return;
      }
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("ok\n");
  };
}

}  // namespace modulon::app
