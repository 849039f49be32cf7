#include "session/memsession.h"

namespace modulon::session {

std::string MemorySession::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

void MemorySession::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), std::string(value));
}

MemorySessionStore::MemorySessionStore(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<MemorySession> MemorySessionStore::Session(const std::string& id) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto& s = sessions_[id];
  if (!s) s = std::make_shared<MemorySession>();
  s->last_used_ = now;
  return s;
}

std::shared_ptr<MemorySession> MemorySessionStore::Find(const std::string& id) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->last_used_ = now;
  return it->second;
}

size_t MemorySessionStore::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void MemorySessionStore::SweepLocked(std::chrono::steady_clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepInterval;
  // A session whose only owner is the store is in nobody's hands; new owners
  // come only through this lock, so the count cannot grow meanwhile.
  std::erase_if(sessions_, [&](const auto& kv) {
    return kv.second.use_count() == 1 && now - kv.second->last_used_ >= kIdleLimit;
  });
}

}  // namespace modulon::session
