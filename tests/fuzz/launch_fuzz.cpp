// The OAuth 1.0a check of LTI launches (oauth/oauth.h). The fuzzer's bytes are
// the request: method, target, Host and X-Forwarded-Proto on the first four
// lines, the form body after them. The consumer secret and the clock are
// fixed, so a seed signed for them passes and the fuzzer starts from there.
#include <string>

#include "check.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "oauth/oauth.h"

using namespace modulon;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
// The clock of every run: 2024-01-01T00:00:00Z, the time the seeds carry.
constexpr int64_t kNow = 1704067200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Bytes(data, size);
  const std::string_view method = fuzz::Next(input);
  const std::string_view target = fuzz::Next(input);
  const std::string_view host = fuzz::Next(input);
  const std::string_view proto = fuzz::Next(input);

  auto req = http::NewRequest(std::string(method), target, std::string(input));
  if (!req) return 0;
  req->host = std::string(host);
  req->headers.Add("Host", host);
  if (!proto.empty()) req->headers.Add("X-Forwarded-Proto", proto);
  req->headers.Add("Content-Type", "application/x-www-form-urlencoded");
  auto form = http::ParseForm(*req);
  if (!form) return 0;

  auto base = oauth::generateSignatureBaseString(*req, *form);
  FUZZ_CHECK(base);

  oauth::NonceStore nonces(std::make_shared<ManualClock>(Time{kNow, 0, 0}));
  const Status verified = oauth::Verify(*req, *form, kSecret, "", nonces);
  if (verified) {
    // Only a launch signed with the secret, fresh, with a new nonce passes.
    auto signature = oauth::generateOAuthSignature(*req, *form, kSecret, "");
    FUZZ_CHECK(signature && form->Get("oauth_signature") == *signature);
    auto ts = ParseInt64(form->Get("oauth_timestamp"));
    FUZZ_CHECK(ts && *ts >= kNow - oauth::kMaxAge && *ts <= kNow + oauth::kMaxAhead);
    const std::string_view nonce = form->Get("oauth_nonce");
    FUZZ_CHECK(!nonce.empty() && nonce.size() <= oauth::kMaxNonceBytes);
    // Its replay does not.
    FUZZ_CHECK(!oauth::Verify(*req, *form, kSecret, "", nonces));
    FUZZ_CHECK(nonces.Size() == 1);
  }
  FUZZ_CHECK(nonces.Size() <= 1);
  return 0;
}
