/*
 * Keeps single-use random states, each tied to the session that asked for it and the time it was
 * issued, all under one mutex. Issue stores a state and sweeps old ones. Take removes whatever it
 * finds and returns the session only while the entry is younger than kLifetime.
 */
#include "lti/authstates.h"

#include "common/crypto.h"

namespace modulon::lti {

AuthStates::AuthStates(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::string AuthStates::Issue(const std::string& sessionID) {
  std::string state = crypto::HexEncode(crypto::RandomBytes(16));
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  states_[state] = Entry{sessionID, now};
  return state;
}

std::optional<std::string> AuthStates::Take(std::string_view state) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(state));
  if (it == states_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  states_.erase(it);
  // The entry is already erased, so an expired state is refused and gone at once; a state exactly
  // kLifetime old counts as expired.
  if (Elapsed(e.issued, now) >= kLifetime) return std::nullopt;
  return std::move(e.sessionID);
}

size_t AuthStates::Size() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

void AuthStates::SweepLocked(Time now) {
  // Expired states are dropped at most once a lifetime, so the map holds at
  // most two lifetimes' worth of launches.
  if (now < nextSweep_) return;
  nextSweep_ = now.Add(kLifetime);
  std::erase_if(states_, [&](const auto& kv) { return Elapsed(kv.second.issued, now) >= kLifetime; });
}

}  // namespace modulon::lti
