/*
 * Hands out an access token per user, asking the token source for a new one only when the cached
 * token is missing or no longer valid. It reports each fresh token through onNewToken_ and
 * remembers whether the last refusal was an invalid grant. TokenStoragePool keeps these storages
 * by token identifier. It drops a revoked one as soon as it is looked up, and sweeps out idle ones
 * that no request holds. RevokeOnInvalidGrant wraps a token source and calls a callback when that
 * source reports an invalid grant.
 */
#include "tokenstorage/tokenstorage.h"

namespace modulon::tokenstorage {

TokenStorage::TokenStorage(std::shared_ptr<oauth2::TokenSource> source, std::optional<oauth2::Token> token,
                           NewTokenFunc onNewToken, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), source_(std::move(source)), onNewToken_(std::move(onNewToken)) {
  if (token) token_ = std::make_shared<const oauth2::Token>(std::move(*token));
}

Status TokenStorage::GetToken(oauth2::TokenPtr& token) {
  // The whole method runs under the lock, so concurrent callers with an expired token cause one
  // refresh; the rest then find the fresh token.
  std::lock_guard lk(mu_);
  if (token_ && token_->Valid(clock_->Now())) {
    token = token_;
    return {};
  }
  auto fresh = source_->GetToken();
  if (!fresh) {
    // Only an invalid grant marks the storage revoked. Other failures, such as network errors,
    // clear the mark and leave the storage usable.
    revoked_.store(fresh.error().is(ErrorKind::InvalidGrant), std::memory_order_relaxed);
    return Fail(std::move(fresh.error()));
  }
  revoked_.store(false, std::memory_order_relaxed);
  token_ = std::move(*fresh);
  token = token_;
  // The new token is already cached and handed out, even if onNewToken_ fails; the caller gets
  // both the token and that error.
  return onNewToken_(*token_);
}

Result<oauth2::TokenPtr> TokenStorage::GetToken() {
  oauth2::TokenPtr token;
  if (auto st = GetToken(token); !st) return Fail(std::move(st.error()));
  return token;
}

TokenStoragePool::TokenStoragePool(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<TokenStorage> TokenStoragePool::TokenStorageByTokenID(const std::string& tokenID) {
  const Time now = clock_->Now();
  std::lock_guard lk(mu_);
  SweepLocked(now);
  auto it = pool_.find(tokenID);
  if (it == pool_.end()) return nullptr;
  // A revoked storage is removed at lookup, so the caller sees no storage at all for this
  // identifier.
  if (it->second.storage->Revoked()) {
    pool_.erase(it);
    return nullptr;
  }
  it->second.lastUsed = now;
  return it->second.storage;
}

void TokenStoragePool::AddTokenStorage(const std::string& tokenID, std::shared_ptr<TokenStorage> storage) {
  const Time now = clock_->Now();
  std::lock_guard lk(mu_);
  SweepLocked(now);
  // A second storage under the same identifier replaces the first, and the pool's reference to the
  // old one is released.
  pool_[tokenID] = Entry{std::move(storage), now};
}

size_t TokenStoragePool::Size() const {
  std::lock_guard lk(mu_);
  return pool_.size();
}

void TokenStoragePool::SweepLocked(Time now) {
  if (now < nextSweep_) return;
  nextSweep_ = now.Add(kSweepInterval);
  // A storage only the pool holds is in no request's hands; new holders come
  // only through this lock.
  std::erase_if(pool_, [&](const auto& kv) {
    // A storage held by a request is kept however long it has been idle.
    return kv.second.storage.use_count() == 1 && Elapsed(kv.second.lastUsed, now) >= kIdleLimit;
  });
}

RevokeOnInvalidGrant::RevokeOnInvalidGrant(std::shared_ptr<oauth2::TokenSource> inner,
                                           std::function<void()> onRevoked)
    : inner_(std::move(inner)), onRevoked_(std::move(onRevoked)) {}

Result<oauth2::TokenPtr> RevokeOnInvalidGrant::GetToken() {
  auto tok = inner_->GetToken();
  // The result is passed back unchanged. The callback runs only for an invalid grant, and only
  // when one was given.
  if (!tok && tok.error().is(ErrorKind::InvalidGrant) && onRevoked_) onRevoked_();
  return tok;
}

}  // namespace modulon::tokenstorage
