#pragma once
// What the service tells its operator: the metric families every part
// reports to, the meters around requests and Canvas calls, and the handler
// of the operator's listener (/livez, /readyz, /metrics).
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/request.h"
#include "httpclient/httpclient.h"
#include "metrics/metrics.h"

namespace modulon::app {

struct ServiceMetrics {
  ServiceMetrics();

  metrics::Registry registry;
  metrics::Counter& requests;          // by route, method and status
  metrics::Histogram& requestSeconds;  // by route
  metrics::Counter& canvasRequests;    // by kind and outcome
  metrics::Histogram& canvasSeconds;   // by kind
  metrics::Counter& tokenRenewals;     // by outcome
};

// The method as a label: the usual ones as sent, any other "other".
std::string_view MethodLabel(std::string_view method);

// Counts and times every answer of next by the route that took it ("none"
// when no route did), its method and its status.
http::Handler MeterRequests(http::Handler next, ServiceMetrics& m);

// Counts and times every request to Canvas through next by kind (modules,
// module_items, calendar_events, users_self, token, other) and outcome (the
// status class "2xx".."5xx", or "error" when no answer came); a token
// renewal also by its outcome (renewed, refused, failed).
std::shared_ptr<httpclient::Doer> MeterCanvas(std::shared_ptr<httpclient::Doer> next, ServiceMetrics& m,
                                              std::string tokenURL);

// GET or HEAD /livez: 200 "ok" while the process answers; /readyz: 200 "ok"
// when ready() succeeds, else 503 with its error; /metrics: the registry in
// the text format. Anything else 404; other methods 405.
http::Handler OpsHandler(const metrics::Registry& registry, std::function<Status()> ready);

}  // namespace modulon::app
