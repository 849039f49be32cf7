/*
 * Wraps another Doer and sends a request again while Canvas answers that the user's budget is
 * spent, pausing between tries. Do sends the request, checks the answer with IsThrottled, and
 * takes the pause from RetryAfter or else from Backoff. It sleeps through the injected Pacing and
 * counts the pauses against kMaxTotalPause. Pacing is the only source of waiting and randomness,
 * so replacing it changes both the sleep and the jitter.
 */
#include "canvas/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/text.h"

namespace modulon::canvas {

namespace {

// Longer Retry-After values all read as this: far beyond kMaxTotalPause, and
// safe from overflow once in milliseconds.
constexpr int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// Empty text fails, so a blank Retry-After gives nullopt; a sign fails too, so no negative pause
// can come back.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// X-Rate-Limit-Remaining for the log: Canvas sends a decimal number; anything
// else is quoted so that it cannot break the line.
std::string RemainingForLog(const httpclient::Response& resp) {
  const std::string value = resp.Header("X-Rate-Limit-Remaining");
  if (value.empty()) return "";
  // Digits, dots and minus signs pass as they are, so "699.5" is logged bare, while a value
  // holding a line break goes through Quote.
  const bool plain = std::all_of(value.begin(), value.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; });
  return fmt::format(", X-Rate-Limit-Remaining {}", plain ? value : Quote(value));
}

}  // namespace

bool IsThrottled(const httpclient::Response& resp) {
  // The phrase may appear anywhere in the body and in any letter case; any other 403 is not
  // retried.
  return resp.status == 429 || (resp.status == 403 && ContainsFold(resp.body, "Rate Limit Exceeded"));
}

std::optional<std::chrono::milliseconds> RetryAfter(const httpclient::Response& resp) {
  const std::string value = resp.Header("Retry-After");
  const std::string_view text = Trim(value);
  if (!AllDigits(text)) return std::nullopt;
  // Only digits: a failure means a value beyond int64_t.
  const int64_t seconds = std::min(ParseInt64(text).value_or(kMaxRetryAfterSeconds), kMaxRetryAfterSeconds);
  return std::chrono::seconds(seconds);
}

Pacing Pacing::System() {
  return Pacing{
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .jitter =
          [] {
            // thread_local gives each thread its own generator, seeded once, so concurrent draws
            // need no lock.
            thread_local std::mt19937_64 gen{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
          },
  };
}

ThrottleRetry::ThrottleRetry(std::shared_ptr<httpclient::Doer> base, Pacing pacing)
    : base_(std::move(base)), pacing_(std::move(pacing)) {}

std::chrono::milliseconds ThrottleRetry::Backoff(int retry) const {
  // Clamping keeps the scale within 0.5 to 1.5 whatever the jitter function returns.
  const double jitter = std::clamp(pacing_.jitter(), 0.0, 1.0);
  // retry must be at least 1. Retry 1 scales by 1 × (0.5 + j) and retry 2 by 2 × (0.5 + j); with j
  // = 0.25, retry 2 waits 2 × 0.75 × 1000 = 1500 ms.
  const double factor = static_cast<double>(1 << (retry - 1)) * (0.5 + jitter);
  return std::chrono::round<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(static_cast<double>(kFirstPause.count()) * factor));
}

Result<httpclient::Response> ThrottleRetry::Do(const httpclient::Request& req) {
  std::chrono::milliseconds paused{0};
  for (int tries = 1;; ++tries) {
    auto resp = base_->Do(req);
    // A transport error, an answer that is not throttled, or the last try goes back to the caller
    // as it is.
    if (!resp || !IsThrottled(*resp) || tries == kMaxTries) return resp;
    const auto retryAfter = RetryAfter(*resp);
    const std::chrono::milliseconds pause = retryAfter ? *retryAfter : Backoff(tries);
    // Compared against what is left, so no sum can overflow: after 3000 ms paused, a Retry-After
    // of 8 s exceeds the 7000 ms left and the throttled answer returns without a sleep.
    if (pause > kMaxTotalPause - paused) return resp;
    // Without the query: a calendar event carries the user's text there.
    const std::string_view url = std::string_view(req.url).substr(0, req.url.find('?'));
    Logf("Canvas throttled {} {} ({}{}): retry {} of {} in {:.1f} s", req.method, url, resp->status,
         RemainingForLog(*resp), tries, kMaxTries - 1, static_cast<double>(pause.count()) / 1000.0);
    pacing_.sleep(pause);
    // Only the pauses count toward kMaxTotalPause; time spent inside base_->Do does not.
    paused += pause;
  }
}

}  // namespace modulon::canvas
