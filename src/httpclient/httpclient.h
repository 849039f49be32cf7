#pragma once
// The outgoing HTTP client (libcurl), shared by the Canvas and OAuth2 clients.
// One connection cache for the whole process; connect limit 10 s, 60 s per request.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace modulon::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Off for requests that carry secrets in their body: a redirect answer is
  // then returned as it is, never followed.
  bool followRedirects = true;
};

struct Response {
  int status = 0;
  std::string statusLine;  // code and reason phrase, "401 Unauthorized"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
};

// Anything that carries out a request: the plain client, or a decorator that
// adds credentials.
class Doer {
 public:
  virtual ~Doer() = default;
  // Fails only when the request cannot be carried out; any status is a Response.
  virtual Result<Response> Do(const Request& req) = 0;
};

struct Options {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds requestTimeout{60'000};
  // Larger answers fail: no answer of Canvas comes near this.
  size_t maxBody = 32u << 20;
  // A PEM file of certificates to trust in place of the system's (a private CA).
  std::string caFile;
};

class Client : public Doer {
 public:
  explicit Client(Options opts = {});
  ~Client() override;
  Result<Response> Do(const Request& req) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Form encoding as HTML forms and OAuth2 clients write it: every byte but
// letters, digits and "-._~" percent-encoded, the blank as "+".
std::string QueryEscape(std::string_view s);
// name=value pairs joined by "&", sorted by name (stable for equal names).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace modulon::httpclient
