#pragma once
// The one clock of the service. Everything that asks for the time (expiry of
// tokens, idle sessions and token storages, OAuth states, the nonce window,
// the request log) is handed a Clock, so that tests can set the time instead
// of reading the wall clock around the code under test.
#include <chrono>
#include <memory>
#include <mutex>

#include "common/time.h"

namespace modulon {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, in UTC.
  virtual Time Now() const = 0;
};

// The wall clock (Time::Now); one shared instance.
std::shared_ptr<const Clock> SystemClock();

// A clock that stands still until it is set or advanced; safe to use from
// several threads.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = FromCivilUTC(2024, 1, 1));

  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace modulon
