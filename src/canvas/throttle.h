#pragma once
// Retrying the answers with which Canvas throttles a user's requests.
//
// Canvas gives every user a request budget. Once it is spent, Canvas answers
// 429, or 403 with "Rate Limit Exceeded" in the body, without carrying the
// request out; the budget fills again within seconds. Such an answer is
// therefore retried, whatever the method, after a short pause:
//
//   - at most kMaxTries tries in all (the first and two retries);
//   - the pause is Retry-After when Canvas sends it in whole seconds (the
//     HTTP-date form counts as absent), otherwise kFirstPause doubled for each
//     further retry and scaled by a jitter factor from 0.5 to 1.5 (retry 1
//     after 0.5 .. 1.5 s, retry 2 after 1 .. 3 s);
//   - the pauses of one call add up to at most kMaxTotalPause: a pause longer
//     than what is left of it ends the retrying.
//
// Any other answer (other 4xx, 5xx) and a failed transport end the call at
// once: Canvas may have carried those requests out. When the retrying ends,
// the last answer goes back unchanged.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "httpclient/httpclient.h"

namespace modulon::canvas {

inline constexpr int kMaxTries = 3;
inline constexpr std::chrono::milliseconds kFirstPause{1'000};
inline constexpr std::chrono::milliseconds kMaxTotalPause{10'000};

// Whether Canvas refused the request because the user's budget is spent.
bool IsThrottled(const httpclient::Response& resp);

// Retry-After in whole seconds, as milliseconds. Absent, empty or another form
// (an HTTP-date) gives nullopt; a value beyond any sensible pause saturates.
std::optional<std::chrono::milliseconds> RetryAfter(const httpclient::Response& resp);

// How a ThrottleRetry waits: the pause itself, and a draw from [0, 1) for the
// jitter of each pause. Tests hand in functions that record instead of sleep.
struct Pacing {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> jitter;

  // Sleeps the calling thread; jitter from a per-thread random generator.
  static Pacing System();
};

// A Doer that retries throttled answers of the Doer it wraps, the client that
// authorizes requests to the Canvas REST API. Logs one line per retry with
// the method and URL of the request, never its headers.
class ThrottleRetry : public httpclient::Doer {
 public:
  explicit ThrottleRetry(std::shared_ptr<httpclient::Doer> base, Pacing pacing = Pacing::System());
  Result<httpclient::Response> Do(const httpclient::Request& req) override;

 private:
  // The pause before the given retry (1 for the first) when Canvas names none.
  std::chrono::milliseconds Backoff(int retry) const;

  std::shared_ptr<httpclient::Doer> base_;
  Pacing pacing_;
};

}  // namespace modulon::canvas
