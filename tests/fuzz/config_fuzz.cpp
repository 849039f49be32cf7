// The configuration file (config/config.h): a configuration that was read,
// written out again as a file, reads back as the same settings.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <tuple>

#include "check.h"
#include "config/config.h"

using namespace modulon;

namespace {

// Ties references to every setting that Write puts out, so comparing two tuples with == checks
// each field in turn; a setting left out here is not checked by the round trip.
auto Fields(const config::Config& c) {
  return std::tie(c.OAuth.ConsumerKey, c.OAuth.ConsumerSecret, c.HTTPS.CertPath, c.HTTPS.KeyPath,
                  c.Canvas.BaseURL, c.Canvas.ClientID, c.Canvas.ClientSecret, c.Canvas.AuthURL,
                  c.Canvas.TokenURL, c.Canvas.RedirectURL, c.DB.URN, c.DB.TokenKey, c.HOSTPORT.PORT,
                  c.Session.Salt);
}

// Rebuilds a configuration file as a JSON object, using the section and key names this test
// expects ParseConfig to accept, so any value that was read can be written back out as text.
std::string Write(const config::Config& c) {
  boost::json::object o;
  o["oauth"] = {{"consumer_key", c.OAuth.ConsumerKey}, {"consumer_secret", c.OAuth.ConsumerSecret}};
  o["https"] = {{"cert_path", c.HTTPS.CertPath}, {"key_path", c.HTTPS.KeyPath}};
  o["canvas"] = {{"base_url", c.Canvas.BaseURL},           {"client_id", c.Canvas.ClientID},
                 {"client_secret", c.Canvas.ClientSecret}, {"auth_url", c.Canvas.AuthURL},
                 {"token_url", c.Canvas.TokenURL},         {"redirect_url", c.Canvas.RedirectURL}};
  o["db"] = {{"urn", c.DB.URN}, {"token_key", c.DB.TokenKey}};
  o["hostport"] = {{"port", c.HOSTPORT.PORT}};
  o["session"] = {{"salt", c.Session.Salt}};
  return boost::json::serialize(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conf = config::ParseConfig(fuzz::Bytes(data, size));
  if (!conf) {
    // A rejected input must still give an error whose message carries the "config: " prefix.
    FUZZ_CHECK(conf.error().message.starts_with("config: "));
    return 0;
  }
  // The written text must parse again, and every tied field must equal the one first read.
  auto again = config::ParseConfig(Write(*conf));
  FUZZ_CHECK(again);
  FUZZ_CHECK(Fields(*again) == Fields(*conf));
  return 0;
}
