#pragma once
// Signed LTI launches for tests: the requests that sign_launch.py had an
// independent signer (python3-oauthlib) write to launch_fixtures.json, and a
// signer of our own for launches built in a test.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace modulon::testing {

struct SignedLaunchFixture {
  std::string name;
  http::Request request;  // method, path, query, headers (Host first) and form body
  std::string consumerKey;
  std::string consumerSecret;
  int64_t timestamp = 0;  // the clock at which the launch is fresh
  std::string signerBaseString;
};

// Every launch in launch_fixtures.json, in file order.
std::vector<SignedLaunchFixture> LoadSignedLaunchFixtures();

using FormParams = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of the pairs, in order.
std::string FormEncode(const FormParams& params);

// A POST of params to path as a form body, with oauth_consumer_key (unless
// params has one), oauth_nonce, oauth_timestamp, oauth_signature_method,
// oauth_version and the HMAC-SHA1 oauth_signature added.
http::Request SignedLaunchRequest(FormParams params, const std::string& consumerKey,
                                  const std::string& secret, const std::string& nonce, int64_t timestamp,
                                  const std::string& host = "modulon.example.org",
                                  const std::string& path = "/lti/launch");

}  // namespace modulon::testing
