#pragma once
// One self-renewing token storage per Canvas user, kept while the user is active.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "oauth2/oauth2.h"

namespace modulon::tokenstorage {

// Called with every token that the storage's source yields.
using NewTokenFunc = std::function<Status(const oauth2::Token&)>;

class TokenStorage : public oauth2::TokenSource {
 public:
  // clock tells whether the current token is still valid.
  // source renews the token; onNewToken is called with every token it yields.
  TokenStorage(std::shared_ptr<oauth2::TokenSource> source, std::optional<oauth2::Token> token,
               NewTokenFunc onNewToken, std::shared_ptr<const Clock> clock = SystemClock());

  // The current token while valid; otherwise one from the source, reported to
  // onNewToken. The lock is held across the whole call, refresh and callback
  // included, so concurrent callers wait for one refresh and share its token.
  // When the callback fails, `token` is set to the new (valid, already kept)
  // token and the callback's error is returned beside it; the next call hands
  // out that token without calling it again.
  Status GetToken(oauth2::TokenPtr& token);
  // As above, for callers that take any error as failure.
  Result<oauth2::TokenPtr> GetToken() override;

  // Whether the source's last failure was a refusal of the refresh token: such a
  // storage can never renew its token again.
  bool Revoked() const { return revoked_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  const std::shared_ptr<const Clock> clock_;
  std::shared_ptr<oauth2::TokenSource> source_;
  oauth2::TokenPtr token_;
  NewTokenFunc onNewToken_;
  std::atomic<bool> revoked_{false};
};

class TokenStoragePool {
 public:
  // Storages unused this long leave the pool (never one in use); looked for
  // inside the pool's calls at most every kSweepInterval.
  static constexpr std::chrono::hours kIdleLimit{12};
  static constexpr std::chrono::minutes kSweepInterval{5};

  explicit TokenStoragePool(std::shared_ptr<const Clock> clock = SystemClock());

  // The storage entered under tokenID, or nullptr. A revoked storage is
  // dropped and not handed out, so that the user's next request builds a new
  // one from the token of a new authorization.
  std::shared_ptr<TokenStorage> TokenStorageByTokenID(const std::string& tokenID);
  // Enters storage under tokenID, replacing any storage already there.
  void AddTokenStorage(const std::string& tokenID, std::shared_ptr<TokenStorage> storage);
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<TokenStorage> storage;
    Time lastUsed;
  };
  void SweepLocked(Time now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> pool_;
  Time nextSweep_{};
};

// A token source that reports a refusal of the refresh token (an error of
// kind InvalidGrant from inner) to onRevoked, for example to delete the
// user's stored token so that the next launch asks for a new authorization.
// Network failures and server errors are passed on without a report.
class RevokeOnInvalidGrant : public oauth2::TokenSource {
 public:
  RevokeOnInvalidGrant(std::shared_ptr<oauth2::TokenSource> inner, std::function<void()> onRevoked);
  Result<oauth2::TokenPtr> GetToken() override;

 private:
  std::shared_ptr<oauth2::TokenSource> inner_;
  std::function<void()> onRevoked_;
};

}  // namespace modulon::tokenstorage
