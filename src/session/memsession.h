#pragma once
// The in-memory session store. Only a launch creates sessions (Session); every
// other lookup uses Find, so identifiers that no launch produced leave nothing
// behind. Sessions unused for 12 hours are removed, never one in use.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace modulon::session {

// Session keys.
inline constexpr std::string_view kTokenUserID = "tokenUserID";
inline constexpr std::string_view kUserID = "userID";
inline constexpr std::string_view kCourseID = "courseID";
inline constexpr std::string_view kRoles = "roles";
inline constexpr std::string_view kCourseCode = "courseCode";
inline constexpr std::string_view kCourseName = "courseName";
inline constexpr std::string_view kAccessToken = "AccessToken";
inline constexpr std::string_view kRefreshToken = "RefreshToken";
inline constexpr std::string_view kTokenType = "TokenType";
inline constexpr std::string_view kExpiry = "Expiry";

class MemorySession {
 public:
  // The value under key, or "" when absent.
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);

 private:
  friend class MemorySessionStore;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> values_;
  std::chrono::steady_clock::time_point last_used_;  // guarded by the store's lock
};

class MemorySessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::hours kIdleLimit{12};
  // Idle sessions are looked for inside Session and Find, at most this often.
  static constexpr std::chrono::minutes kSweepInterval{5};

  explicit MemorySessionStore(Clock clock = std::chrono::steady_clock::now);

  // Finds or creates the session (the launch only).
  std::shared_ptr<MemorySession> Session(const std::string& id);
  // Finds the session; nullptr when none exists. Never creates.
  std::shared_ptr<MemorySession> Find(const std::string& id);
  size_t Size() const;

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<MemorySession>> sessions_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace modulon::session
