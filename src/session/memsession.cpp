/*
 * Keeps each session's record behind a shared pointer that is replaced, never changed in place,
 * and keeps the sessions themselves in a map indexed by identifier. Readers get a snapshot through
 * Get, and writers serialize through Update. Session and Find both stamp the last use under the
 * store's lock and first run a sweep. The sweep, at most every five minutes, drops sessions idle
 * for twelve hours that nothing outside the map still holds.
 */
#include "session/memsession.h"

namespace modulon::session {

std::shared_ptr<const Record> MemorySession::Get() const {
  std::lock_guard lock(mu_);
  return record_;
}

void MemorySession::Update(const std::function<void(Record&)>& change) {
  std::lock_guard lock(mu_);
  // The copy is made and changed under the lock, so two concurrent updates apply one after the
  // other and neither is lost.
  auto next = std::make_shared<Record>(*record_);
  change(*next);
  record_ = std::move(next);
}

Status TokenToSession(MemorySession& s, const oauth2::Token& token) {
  // The expiry is formatted only to find out whether it can be written; the text itself is
  // discarded. On failure the session is not touched.
  if (auto text = FormatRFC3339(token.Expiry); !text) {
    return Wrap(text.error(), "could not convert expiry time to string");
  }
  s.Update([&](Record& r) { r.token = token; });
  return {};
}

MemorySessionStore::MemorySessionStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<MemorySession> MemorySessionStore::Session(const std::string& id) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  // operator[] inserts an empty pointer for a new identifier, and the next line fills it.
  auto& s = sessions_[id];
  if (!s) s = std::make_shared<MemorySession>();
  s->lastUsed_ = now;
  return s;
}

std::shared_ptr<MemorySession> MemorySessionStore::Find(const std::string& id) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->lastUsed_ = now;
  return it->second;
}

size_t MemorySessionStore::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void MemorySessionStore::SweepLocked(Time now) {
  // nextSweep_ starts at the zero time, so the first call always sweeps.
  if (now < nextSweep_) return;
  nextSweep_ = now.Add(kSweepInterval);
  // A session whose only owner is the store is in nobody's hands; new owners
  // come only through this lock, so the count cannot grow meanwhile.
  std::erase_if(sessions_, [&](const auto& kv) {
    // Both conditions must hold: a session idle for days but still held by a request is kept.
    return kv.second.use_count() == 1 && Elapsed(kv.second->lastUsed_, now) >= kIdleLimit;
  });
}

}  // namespace modulon::session
