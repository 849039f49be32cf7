#pragma once
// One self-renewing token storage per Canvas user, kept for the life of the process.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "oauth2/oauth2.h"

namespace modulon::tokenstorage {

// Called with every token that New yields.
using NewTokenFunc = std::function<Status(const oauth2::Token&)>;

class TokenStorage : public oauth2::TokenSource {
 public:
  TokenStorage(std::shared_ptr<oauth2::TokenSource> New, std::optional<oauth2::Token> T, NewTokenFunc F);
  // The current token while valid; otherwise one from New, reported to F. An
  // error from F comes back beside the (valid) new token.
  Result<oauth2::Token> GetToken() override;

 private:
  std::mutex mu_;
  std::shared_ptr<oauth2::TokenSource> New_;
  std::optional<oauth2::Token> T_;
  NewTokenFunc F_;
};

class TokenStoragePool {
 public:
  std::shared_ptr<TokenStorage> TokenStorageByTokenID(const std::string& tokenID) const;
  void AddTokenStorage(const std::string& tokenID, std::shared_ptr<TokenStorage> storage);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TokenStorage>> pool_;
};

}  // namespace modulon::tokenstorage
