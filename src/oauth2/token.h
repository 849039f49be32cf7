#pragma once
// The OAuth2 token: the one shape a Canvas token has from the database to the
// session to the token storage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/time.h"

namespace modulon::oauth2 {

struct Token {
  std::string AccessToken{};
  std::string TokenType{};
  std::string RefreshToken{};
  Time Expiry{};  // the zero time: never expires
  // The Canvas user the token acts for, when the token answer names one.
  std::optional<int64_t> UserID = std::nullopt;

  // Expired from 10 seconds before the expiry time; the zero expiry never expires.
  bool Expired(const Time& now) const { return !Expiry.IsZero() && Expiry.AddSeconds(-10) < now; }
  bool Valid(const Time& now) const { return !AccessToken.empty() && !Expired(now); }
};

// Tokens are handed around shared and immutable, so that handing out a
// valid token costs no allocation.
using TokenPtr = std::shared_ptr<const Token>;

}  // namespace modulon::oauth2
