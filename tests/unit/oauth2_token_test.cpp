/*
 * Checks that exchanging a code cuts an expires_in beyond the 32-bit signed range to the nearest
 * bound, for form-encoded answers, for JSON answers and for a JSON value sent as text. Endpoint
 * stands in for the token endpoint and returns one fixed 200 answer for any request. A ManualClock
 * fixed at one instant lets the expiry be compared with now to the second.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "common/clock.h"
#include "oauth2/oauth2.h"

namespace modulon::oauth2 {
namespace {

// A token endpoint that answers every request with one 200 answer.
class Endpoint : public httpclient::Doer {
 public:
  Endpoint(std::string contentType, std::string body)
      : contentType_(std::move(contentType)), body_(std::move(body)) {}
  Result<httpclient::Response> Do(const httpclient::Request&) override {
    httpclient::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    r.headers.emplace_back("Content-Type", contentType_);
    r.body = body_;
    return r;
  }

 private:
  std::string contentType_;
  std::string body_;
};

// The bounds a lifetime is cut to: the oversized form value and INT64_MAX become kInt32Max, and
// INT64_MIN becomes kInt32Min.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

TEST(OAuth2TokenAnswer, LifetimesPastThe32BitRangeAreCutInEveryEncoding) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int64_t lifetime;  // seconds from now to the expiry
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const Case cases[] = {
      {"form in range", form, "access_token=a&expires_in=3600", 3600},
      {"form past the range", form, "access_token=a&expires_in=2202393686278995264", kInt32Max},
      {"form largest integer", form, "access_token=a&expires_in=9223372036854775807", kInt32Max},
      {"form smallest integer", form, "access_token=a&expires_in=-9223372036854775808", kInt32Min},
      {"json largest integer", json, R"({"access_token":"a","expires_in":9223372036854775807})", kInt32Max},
      {"json smallest integer", json, R"({"access_token":"a","expires_in":-9223372036854775808})", kInt32Min},
      {"json text smallest integer", json, R"({"access_token":"a","expires_in":"-9223372036854775808"})",
       kInt32Min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>(FromCivilUTC(2024, 1, 1));
    Client client(Config{"id", "secret", "https://canvas.test/auth", "https://canvas.test/token", "", {}},
                  std::make_shared<Endpoint>(c.contentType, c.body), clock);
    auto tok = client.Exchange("code");
    ASSERT_TRUE(tok.has_value()) << tok.error().message;
    EXPECT_EQ(tok->Expiry.unix - clock->Now().unix, c.lifetime);
    // A token is expected to be valid at issue only for a lifetime over 10 seconds, so the
    // kInt32Min cases count as expired at once.
    EXPECT_EQ(tok->Valid(clock->Now()), c.lifetime > 10);
  }
}

}  // namespace
}  // namespace modulon::oauth2
