#pragma once
// The LTI launch and the OAuth2 return from Canvas.
#include <memory>
#include <string>

#include "canvas/throttle.h"
#include "common/error.h"
#include "common/time.h"
#include "datastore/datastore.h"
#include "http/request.h"
#include "http/router.h"
#include "httpclient/httpclient.h"
#include "lti/authstates.h"
#include "oauth/oauth.h"
#include "oauth2/oauth2.h"
#include "session/memsession.h"

namespace modulon::lti {

// A launch form is a few kilobytes; the server refuses larger bodies (413).
inline constexpr size_t kMaxLaunchBody = 64 * 1024;

class Handler {
 public:
  // salt is the identifier salt that both identifiers derived from a launch
  // start with. canvasBaseURL and transport serve to ask Canvas whom a newly
  // obtained token belongs to, when the token answer does not say; pacing
  // paces the retries when Canvas throttles that question.
  Handler(std::shared_ptr<session::MemorySessionStore> sessionStore, std::string oauthConsumerKey,
          std::string oauthConsumerSecret, std::string salt, std::shared_ptr<const oauth2::Client> oauth2Conf,
          std::shared_ptr<datastore::Datastore> datastore, std::string canvasBaseURL,
          std::shared_ptr<httpclient::Doer> transport,
          std::shared_ptr<oauth::NonceStore> nonces = std::make_shared<oauth::NonceStore>(),
          std::shared_ptr<AuthStates> states = std::make_shared<AuthStates>(),
          canvas::Pacing pacing = canvas::Pacing::System());

  // Adds "/launch" (POST) and "/checkOAuth2" (any method) to the router mounted
  // at "/lti/". The handler must outlive the router.
  void RegisterRoutes(http::Router& r) const;

  void Launch(http::Request& r, http::ResponseWriter& w) const;
  void CheckOAuth2(http::Request& r, http::ResponseWriter& w) const;

 private:
  // The Canvas user a newly obtained token acts for.
  Result<int64_t> TokenUserID(const oauth2::Token& token) const;

  const std::shared_ptr<session::MemorySessionStore> sessionStore_;
  const std::string oauthConsumerKey_;
  const std::string oauthConsumerSecret_;
  const std::string salt_;
  const std::shared_ptr<const oauth2::Client> oauth2Conf_;
  const std::shared_ptr<datastore::Datastore> datastore_;
  const std::string canvasBaseURL_;
  const std::shared_ptr<httpclient::Doer> transport_;
  const std::shared_ptr<oauth::NonceStore> nonces_;
  const std::shared_ptr<AuthStates> states_;
  const canvas::Pacing pacing_;
};

}  // namespace modulon::lti
