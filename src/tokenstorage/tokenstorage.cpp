#include "tokenstorage/tokenstorage.h"

namespace modulon::tokenstorage {

TokenStorage::TokenStorage(std::shared_ptr<oauth2::TokenSource> New, std::optional<oauth2::Token> T, NewTokenFunc F)
    : New_(std::move(New)), F_(std::move(F)) {
  if (T) T_ = std::make_shared<const oauth2::Token>(std::move(*T));
}

Status TokenStorage::GetToken(oauth2::TokenPtr& token) {
  std::lock_guard lk(mu_);
  if (T_ && T_->Valid(Time::Now())) {
    token = T_;
    return {};
  }
  auto fresh = New_->GetToken();
  if (!fresh) {
    revoked_.store(fresh.error().is(ErrorKind::InvalidGrant), std::memory_order_relaxed);
    return Fail(std::move(fresh.error()));
  }
  revoked_.store(false, std::memory_order_relaxed);
  T_ = std::move(*fresh);
  token = T_;
  return F_(*T_);
}

Result<oauth2::TokenPtr> TokenStorage::GetToken() {
  oauth2::TokenPtr token;
  if (auto st = GetToken(token); !st) return Fail(std::move(st.error()));
  return token;
}

std::shared_ptr<TokenStorage> TokenStoragePool::TokenStorageByTokenID(const std::string& tokenID) const {
  std::lock_guard lk(mu_);
  auto it = pool_.find(tokenID);
  if (it == pool_.end()) return nullptr;
  if (it->second->Revoked()) {
    pool_.erase(it);
    return nullptr;
  }
  return it->second;
}

void TokenStoragePool::AddTokenStorage(const std::string& tokenID, std::shared_ptr<TokenStorage> storage) {
  std::lock_guard lk(mu_);
  pool_[tokenID] = std::move(storage);
}

RevokeOnInvalidGrant::RevokeOnInvalidGrant(std::shared_ptr<oauth2::TokenSource> inner, std::function<void()> on_revoked)
    : inner_(std::move(inner)), on_revoked_(std::move(on_revoked)) {}

Result<oauth2::TokenPtr> RevokeOnInvalidGrant::GetToken() {
  auto tok = inner_->GetToken();
  if (!tok && tok.error().is(ErrorKind::InvalidGrant) && on_revoked_) on_revoked_();
  return tok;
}

}  // namespace modulon::tokenstorage
