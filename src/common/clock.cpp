/*
 * Provides one process-wide wall clock and a settable clock; every read and write of the settable
 * clock takes the same mutex, so one thread may advance time while others read it.
 */
#include "common/clock.h"

namespace modulon {

namespace {
class WallClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};
}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // The function-local static is built once, even with concurrent first calls, and every caller
  // shares it.
  static const auto clock = std::make_shared<const WallClock>();
  return clock;
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace modulon
