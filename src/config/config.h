#pragma once
// modulon.json: groups of string settings.
#include <string>
#include <string_view>

#include "common/error.h"

namespace modulon::config {

struct Config {
  struct {
    std::string ConsumerKey;
    std::string ConsumerSecret;
  } OAuth;
  struct {
    std::string CertPath;
    std::string KeyPath;
  } HTTPS;
  struct {
    std::string BaseURL;
    std::string ClientID;
    std::string ClientSecret;
    std::string AuthURL;
    std::string TokenURL;
    std::string RedirectURL;
  } Canvas;
  struct {
    std::string URN;
    std::string TokenKey;  // 64 hexadecimal digits; tokens are encrypted at rest when set
  } DB;
  struct {
    std::string PORT;  // read and kept, used by nothing
  } HOSTPORT;
  struct {
    std::string Salt;  // identifier salt
  } Session;
  struct {
    // "host:port" of the plain-HTTP listener for /livez, /readyz and
    // /metrics; empty (the default) means none.
    std::string Listen;
  } Ops;
};

// Reads one JSON value from the start of the file. Keys match without regard
// to case, an exact match first; null and absent keys leave the empty text; a
// setting that is not a string is an error naming the field.
Result<Config> ReadConfig(const std::string& path);
// The same, from the file's text.
Result<Config> ParseConfig(std::string_view text);

}  // namespace modulon::config
