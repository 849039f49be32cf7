#include "loggermw.h"

#include "common/log.h"

namespace modulon {

http::Handler LoggerMW(http::Handler next, std::shared_ptr<const Clock> clock) {
  return [next = std::move(next), clock = std::move(clock)](http::Request& r, http::ResponseWriter& w) {
    const Time start = clock->Now();
    next(r, w);
    // Wall-clock time on purpose: a clock step during the request shows in
    // the figure, which may then even be negative.
    const std::chrono::duration<double> elapsed = Elapsed(start, clock->Now());
    std::string_view client = r.headers.Get("X-Forwarded-For");
    if (client.empty()) client = r.remoteAddr;
    std::string_view target = std::string_view(r.target).substr(0, r.target.find('?'));
    Log(fmt::format("{} {} {} {} {:.5f}s {}", client, r.method, target, r.proto, elapsed.count(),
                    r.headers.Get("X-Unique-ID")));
  };
}

}  // namespace modulon
