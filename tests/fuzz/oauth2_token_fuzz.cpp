// The token endpoint's answer (oauth2/oauth2.h), through the code exchange
// and the refresh of a client whose transport answers with the fuzzer's
// bytes: the first line is the status code, the second the Content-Type,
// the rest the body.
#include <cstdlib>
#include <limits>

#include "check.h"
#include "common/text.h"
#include "oauth2/oauth2.h"

using namespace modulon;

namespace {

// The longest lifetime either way: the 32-bit range, whose far end is one
// second further below zero than above it.
constexpr int64_t kMaxLifetime = -int64_t{std::numeric_limits<int32_t>::min()};

class ScriptedEndpoint : public httpclient::Doer {
 public:
  ScriptedEndpoint(int status, std::string_view contentType, std::string_view body)
      : status_(status), contentType_(contentType), body_(body) {}

  Result<httpclient::Response> Do(const httpclient::Request& req) override {
    FUZZ_CHECK(req.method == "POST");
    FUZZ_CHECK(!req.followRedirects);
    httpclient::Response r;
    r.status = status_;
    r.statusLine = std::to_string(status_) + " Status";
    r.headers.emplace_back("Content-Type", contentType_);
    r.body = body_;
    return r;
  }

 private:
  int status_;
  std::string contentType_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Bytes(data, size);
  auto code = ParseInt64(fuzz::Next(input));
  const int status = code && *code >= 100 && *code <= 599 ? static_cast<int>(*code) : 200;
  const std::string_view contentType = fuzz::Next(input);

  const auto clock = std::make_shared<ManualClock>();
  const Time now = clock->Now();
  oauth2::Config conf{"client",
                      "secret",
                      "https://canvas.example.edu/login/oauth2/auth",
                      "https://canvas.example.edu/login/oauth2/token",
                      "https://modulon.example.org/cb",
                      oauth2::CanvasScopes()};
  oauth2::Client client(conf, std::make_shared<ScriptedEndpoint>(status, contentType, input), clock);
  const bool success = status >= 200 && status <= 299;

  auto exchanged = client.Exchange("code");
  if (exchanged) {
    FUZZ_CHECK(success);
    FUZZ_CHECK(!exchanged->AccessToken.empty());
    // Lifetimes are cut to the 32-bit range.
    FUZZ_CHECK(exchanged->Expiry.IsZero() || std::abs(exchanged->Expiry.unix - now.unix) <= kMaxLifetime);
  } else {
    FUZZ_CHECK(!exchanged.error().is(ErrorKind::InvalidGrant));
  }

  auto refreshed = client.Refresh("old-refresh");
  if (refreshed) {
    FUZZ_CHECK(success);
    FUZZ_CHECK(!refreshed->AccessToken.empty());
    // An answer without a refresh token keeps the one sent.
    FUZZ_CHECK(!refreshed->RefreshToken.empty());
  } else if (refreshed.error().is(ErrorKind::InvalidGrant)) {
    FUZZ_CHECK(status == 400 || status == 401);
  }
  // The same answer gives the same result.
  FUZZ_CHECK(exchanged.has_value() == refreshed.has_value());
  if (exchanged) FUZZ_CHECK(exchanged->Expiry == refreshed->Expiry);
  return 0;
}
