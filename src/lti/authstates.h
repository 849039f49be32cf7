#pragma once
// The OAuth2 `state` values of authorizations in progress. Each is a random
// 128-bit text sent to Canvas with the authorization request in place of the
// session identifier, so that no session identifier reaches Canvas or its
// logs; it names the session that asked, once, for ten minutes.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"

namespace modulon::lti {

class AuthStates {
 public:
  static constexpr std::chrono::minutes kLifetime{10};

  explicit AuthStates(std::shared_ptr<const Clock> clock = SystemClock());

  // A new state for the session: 32 lower-case hexadecimal digits.
  std::string Issue(const std::string& sessionID);
  // The session of a state issued less than kLifetime ago; the state is used
  // up. nullopt for an unknown, expired or used state.
  std::optional<std::string> Take(std::string_view state);
  size_t Size() const;

 private:
  struct Entry {
    std::string sessionID;
    Time issued;
  };
  void SweepLocked(Time now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> states_;
  Time nextSweep_{};
};

}  // namespace modulon::lti
