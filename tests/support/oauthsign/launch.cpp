/*
 * Builds signed LTI launch requests for tests. LoadSignedLaunchFixtures turns each entry of a JSON
 * file of externally signed launches into an http::Request, together with the key, secret and
 * clock it was signed with. SignedLaunchRequest signs a form built in a test with the code's own
 * OAuth signature function. Both give requests a Host header, a form body and a fixed remote
 * address, so the launch handler parses them as it would a browser's POST.
 */
#include "oauthsign/launch.h"

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/form.h"
#include "oauth/oauth.h"

namespace modulon::testing {

std::vector<SignedLaunchFixture> LoadSignedLaunchFixtures() {
  const char* path = MODULON_SOURCE_DIR "/tests/support/oauthsign/launch_fixtures.json";
  std::ifstream in(path);
  // A missing file throws here. Malformed JSON, a missing key or a wrong type throw from
  // boost::json, so a broken file stops the test instead of yielding no launches.
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  std::stringstream text;
  text << in.rdbuf();
  auto str = [](const boost::json::value& v) { return std::string(v.as_string()); };
  const boost::json::value doc = boost::json::parse(text.str());
  std::vector<SignedLaunchFixture> out;
  for (const auto& v : doc.as_array()) {
    const auto& o = v.as_object();
    SignedLaunchFixture f;
    f.name = str(o.at("name"));
    http::Request& r = f.request;
    r.method = str(o.at("method"));
    r.path = str(o.at("path"));
    r.rawQuery = str(o.at("query"));
    // For example, path "/lti/launch" with query "a=1" gives "/lti/launch?a=1". An empty query
    // adds no "?".
    r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    r.remoteAddr = "192.0.2.1:1234";
    for (const auto& h : o.at("headers").as_array())
      r.headers.Add(str(h.as_array().at(0)), str(h.as_array().at(1)));
    // Host is copied from the fixture's own Host header and is empty if it has none.
    r.host = std::string(r.headers.Get("Host"));
    r.body = str(o.at("body"));
    f.consumerKey = str(o.at("consumer_key"));
    f.consumerSecret = str(o.at("consumer_secret"));
    f.timestamp = o.at("timestamp").as_int64();
    f.signerBaseString = str(o.at("signer_base_string"));
    out.push_back(std::move(f));
  }
  return out;
}

std::string FormEncode(const FormParams& params) {
  std::string out;
  for (const auto& [n, v] : params) {
    if (!out.empty()) out += '&';
    // Name and value both go through the OAuth percent encoding, so the body decodes to exactly
    // the pairs that are signed.
    out += oauth::percentEncode(n) + "=" + oauth::percentEncode(v);
  }
  return out;
}

http::Request SignedLaunchRequest(FormParams params, const std::string& consumerKey,
                                  const std::string& secret, const std::string& nonce, int64_t timestamp,
                                  const std::string& host, const std::string& path) {
  // A caller that already sets oauth_consumer_key keeps that value, even if it differs from
  // consumerKey.
  if (std::none_of(params.begin(), params.end(),
                   [](const auto& kv) { return kv.first == "oauth_consumer_key"; })) {
    params.emplace_back("oauth_consumer_key", consumerKey);
  }
  params.emplace_back("oauth_nonce", nonce);
  params.emplace_back("oauth_timestamp", std::to_string(timestamp));
  params.emplace_back("oauth_signature_method", "HMAC-SHA1");
  params.emplace_back("oauth_version", "1.0");

  http::Request r;
  r.method = "POST";
  r.target = r.path = path;
  r.host = host;
  r.remoteAddr = "192.0.2.1:1234";
  r.headers.Add("Host", host);
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = FormEncode(params);
  // The signature is computed from the form as http::ParseForm reads the body, so it covers
  // exactly the pairs sent.
  auto form = http::ParseForm(r);
  if (!form) throw std::runtime_error("unparsable launch form: " + form.error().message);
  auto signature = oauth::generateOAuthSignature(r, *form, secret, "");
  if (!signature) throw std::runtime_error(signature.error().message);
  // oauth_signature is appended only after signing, because it cannot be part of the form it
  // signs. The body is then encoded again with it.
  params.emplace_back("oauth_signature", *signature);
  r.body = FormEncode(params);
  return r;
}

}  // namespace modulon::testing
