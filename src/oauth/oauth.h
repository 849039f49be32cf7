#pragma once
// OAuth 1.0a (HMAC-SHA1) verification of signed LTI launches. Only the query and
// the form-encoded body are read; an Authorization header is not consulted.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "http/form.h"
#include "http/request.h"

namespace modulon::oauth {

// How far a timestamp may lie in the past and in the future.
inline constexpr int64_t kMaxAge = 300;
inline constexpr int64_t kMaxAhead = 60;
// Longer nonces are refused before they are recorded.
inline constexpr size_t kMaxNonceBytes = 256;

// The nonces seen so far, shared by every launch of the process. A nonce is
// remembered as long as a request carrying it could still pass the time window,
// and at least kMaxAge seconds after it was seen, plus kMargin; after that a
// replay would be refused by its timestamp anyway, so the set only holds the
// nonces of the last few minutes instead of growing for the life of the process.
// Each nonce is kept as a fixed-size record: a 128-bit digest keyed by a random
// key of the store's own, so a long nonce costs no more than a short one and
// no one can choose nonces that collide.
class NonceStore {
 public:
  static constexpr int64_t kMargin = 60;

  explicit NonceStore(std::shared_ptr<const Clock> clock = SystemClock());

  // Whole Unix seconds by the store's clock.
  int64_t Now() const { return clock_->Now().unix; }
  // Records the nonce unless it is already known; false when it is. timestamp
  // is the request's parsed timestamp, if it parsed.
  bool Insert(std::string_view nonce, std::optional<int64_t> timestamp);
  size_t Size() const;

 private:
  using Digest = std::array<uint8_t, 16>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  using Entry = std::pair<int64_t, Digest>;  // forget-after time, nonce

  void PruneLocked(int64_t now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  const std::string key_;  // of the digests
  std::unordered_map<Digest, int64_t, DigestHash> seen_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> expiry_;
};

// RFC 5849 percent-encoding: unreserved bytes stay, every other byte is %XX.
std::string percentEncode(std::string_view s);

// Method, encoded URL and encoded parameter text joined by "&". The parameters
// are the merged form's names but oauth_signature, sorted by their bytes, each
// with its first value only. The scheme comes from X-Forwarded-Proto (else
// "https"), the host from X-Appengine-Default-Version-Hostname (else Host).
Result<std::string> generateSignatureBaseString(const http::Request& r, const http::Values& form);

std::string generateSigningKey(std::string_view consumerSecret, std::string_view tokenSecret);

// Base64 of the HMAC-SHA1 of the base string.
Result<std::string> generateOAuthSignature(const http::Request& r, const http::Values& form,
                                           std::string_view consumerSecret, std::string_view tokenSecret);

// Checks nonce, timestamp window and signature, in that order; the nonce is used
// up as soon as it has been found new, whatever the later checks say.
Status Verify(const http::Request& r, const http::Values& form, std::string_view consumerSecret,
              std::string_view tokenSecret, NonceStore& nonces);

}  // namespace modulon::oauth
