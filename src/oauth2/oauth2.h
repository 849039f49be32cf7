#pragma once
// The OAuth2 client of the authorization-code flow: authorization URL, code
// exchange, refreshing token source and an HTTP client that authorizes every
// request from a token source.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/time.h"
#include "httpclient/httpclient.h"
#include "oauth2/token.h"

namespace modulon::oauth2 {

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

// The five Canvas scopes, in order.
std::vector<std::string> CanvasScopes();

class Client {
 public:
  // clock dates the expiry of the tokens obtained (expires_in) and serves
  // the token sources built on this client.
  Client(Config conf, std::shared_ptr<httpclient::Doer> http,
         std::shared_ptr<const Clock> clock = SystemClock());

  const Config& config() const { return conf_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  // The authorization URL with response_type, client_id, redirect_uri, scope,
  // state and access_type=offline, form-encoded in ascending order of names.
  std::string AuthCodeURL(const std::string& state) const;
  // The authorization-code grant.
  Result<Token> Exchange(const std::string& code) const;
  // The refresh-token grant. An answer without a refresh token keeps
  // refreshToken. A refusal as invalid (400/401, but not invalid_client) has
  // ErrorKind::InvalidGrant.
  Result<Token> Refresh(const std::string& refreshToken) const;

 private:
  struct Attempt;
  Result<Token> RetrieveToken(const std::vector<std::pair<std::string, std::string>>& params) const;
  Attempt TryToken(const std::vector<std::pair<std::string, std::string>>& params, int style) const;

  Config conf_;
  std::shared_ptr<httpclient::Doer> http_;
  std::shared_ptr<const Clock> clock_;
  // 0 unknown, 1 HTTP Basic, 2 form fields; remembered once one worked.
  mutable std::atomic<int> authStyle_{0};
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<TokenPtr> GetToken() = 0;
};

// Hands out its token while valid by its client's clock, otherwise refreshes it
// at the token endpoint. An answer without a refresh token keeps the old one.
class RefreshingTokenSource : public TokenSource {
 public:
  RefreshingTokenSource(std::shared_ptr<const Client> client, Token seed);
  Result<TokenPtr> GetToken() override;

 private:
  std::shared_ptr<const Client> client_;
  std::mutex mu_;
  TokenPtr current_;
};

// An HTTP client that sets "Authorization: <type> <access token>" on every
// request, from a token cache of its own that asks the source only when the
// cached token is no longer valid. The type is written "Bearer" when empty or
// any letter case of bearer. A token source's error fails the request with
// "<Method> \"<url>\": <error>", keeping the error's kind.
class AuthorizingClient : public httpclient::Doer {
 public:
  AuthorizingClient(std::shared_ptr<TokenSource> source, std::shared_ptr<httpclient::Doer> base,
                    std::shared_ptr<const Clock> clock = SystemClock());
  Result<httpclient::Response> Do(const httpclient::Request& req) override;

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<httpclient::Doer> base_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  TokenPtr cached_;
};

}  // namespace modulon::oauth2
