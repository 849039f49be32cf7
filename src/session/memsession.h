#pragma once
// The in-memory session store. Only a launch creates sessions (Session); every
// other lookup uses Find, so identifiers that no launch produced leave nothing
// behind. Sessions unused for 12 hours are removed, never one in use.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/error.h"
#include "oauth2/token.h"

namespace modulon::session {

// What a launch and the OAuth2 return leave in a session.
struct Record {
  std::string tokenUserID;  // keys the user's stored token and token storage
  int64_t userID = 0;       // custom_canvas_user_id
  int64_t courseID = 0;     // custom_canvas_course_id
  std::string roles;
  std::string courseCode;
  std::string courseName;
  std::optional<oauth2::Token> token;
};

class MemorySession {
 public:
  // The record as it stands; later changes make a new record, so the one
  // handed out never changes under its reader.
  std::shared_ptr<const Record> Get() const;
  // Applies change to a copy of the record and keeps the copy.
  void Update(const std::function<void(Record&)>& change);

 private:
  friend class MemorySessionStore;
  mutable std::mutex mu_;
  std::shared_ptr<const Record> record_ = std::make_shared<const Record>();
  Time lastUsed_;  // guarded by the store's lock
};

// Writes a token into the session. Fails, leaving the session as it was, for an
// expiry whose year lies outside 0..9999: it could not be written as text.
Status TokenToSession(MemorySession& s, const oauth2::Token& token);

class MemorySessionStore {
 public:
  static constexpr std::chrono::hours kIdleLimit{12};
  // Idle sessions are looked for inside Session and Find, at most this often.
  static constexpr std::chrono::minutes kSweepInterval{5};

  explicit MemorySessionStore(std::shared_ptr<const Clock> clock = SystemClock());

  // Finds or creates the session (the launch only).
  std::shared_ptr<MemorySession> Session(const std::string& id);
  // Finds the session; nullptr when none exists. Never creates.
  std::shared_ptr<MemorySession> Find(const std::string& id);
  size_t Size() const;

 private:
  void SweepLocked(Time now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<MemorySession>> sessions_;
  Time nextSweep_{};
};

}  // namespace modulon::session
