#include "oauth/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"
#include "common/time.h"

namespace modulon::oauth {

namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

NonceStore::NonceStore(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), key_(crypto::RandomBytes(32)) {}

size_t NonceStore::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is keyed and uniform already
  return h;
}

bool NonceStore::Insert(std::string_view nonce, std::optional<int64_t> timestamp) {
  int64_t now = Now();
  // A request carrying this nonce passes the window only while now - ts <= kMaxAge.
  // Remembering it from the time it was seen as well keeps a refused request that
  // is sent again unchanged refused as a replay.
  int64_t from = timestamp ? std::max(*timestamp, now) : now;
  int64_t forgetAfter = SaturatingAdd(from, kMaxAge + kMargin);
  Digest key;
  const std::string mac = crypto::HMACSHA1(key_, nonce);
  std::memcpy(key.data(), mac.data(), key.size());
  std::lock_guard lock(mu_);
  PruneLocked(now);
  auto [it, inserted] = seen_.try_emplace(key, forgetAfter);
  if (!inserted) return false;
  expiry_.emplace(forgetAfter, key);
  return true;
}

void NonceStore::PruneLocked(int64_t now) {
  // Each entry leaves the heap once, so pruning costs O(log n) per insert overall.
  while (!expiry_.empty() && expiry_.top().first < now) {
    seen_.erase(expiry_.top().second);
    expiry_.pop();
  }
}

size_t NonceStore::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> generateSignatureBaseString(const http::Request& r, const http::Values& form) {
  std::vector<std::string_view> names = form.Names();
  std::erase(names, std::string_view("oauth_signature"));
  // std::string_view orders by unsigned bytes.
  std::sort(names.begin(), names.end());
  std::string params;
  for (std::string_view name : names) {
    if (!params.empty()) params += '&';
    params += percentEncode(name);
    params += '=';
    params += percentEncode(form.Get(name));
  }

  std::string method = r.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  std::string_view scheme = r.headers.Get("X-Forwarded-Proto");
  if (scheme.empty()) scheme = "https";
  std::string_view host = r.headers.Get("X-Appengine-Default-Version-Hostname");
  if (host.empty()) host = !r.host.empty() ? std::string_view(r.host) : r.headers.Get("Host");
  std::string url = fmt::format("{}://{}{}", scheme, host, r.path);

  return fmt::format("{}&{}&{}", method, percentEncode(url), percentEncode(params));
}

std::string generateSigningKey(std::string_view consumerSecret, std::string_view tokenSecret) {
  return percentEncode(consumerSecret) + "&" + percentEncode(tokenSecret);
}

Result<std::string> generateOAuthSignature(const http::Request& r, const http::Values& form,
                                           std::string_view consumerSecret, std::string_view tokenSecret) {
  auto base = generateSignatureBaseString(r, form);
  if (!base) return Wrap(base.error(), "error generating signature base string");
  return crypto::Base64Encode(crypto::HMACSHA1(generateSigningKey(consumerSecret, tokenSecret), *base));
}

Status Verify(const http::Request& r, const http::Values& form, std::string_view consumerSecret,
              std::string_view tokenSecret, NonceStore& nonces) {
  std::string_view nonce = form.Get("oauth_nonce");
  if (nonce.empty()) return Fail("oauth nonce is missing");
  // Checked before the nonce is recorded: a long one must not pin memory.
  if (nonce.size() > kMaxNonceBytes)
    return Fail(fmt::format("oauth nonce is longer than {} bytes", kMaxNonceBytes));

  std::string_view tsText = form.Get("oauth_timestamp");
  Result<int64_t> ts = ParseInt64(tsText);
  // A nonce from the future would have to be kept until its time comes. Only a
  // correctly signed request can ever pass, though, and its replays carry the
  // same signature: so one from beyond the window is recorded only when signed,
  // and unsigned ones from any time ahead leave nothing behind.
  if (ts && SaturatingSub(nonces.Now(), *ts) < -kMaxAhead) {
    auto computed = generateOAuthSignature(r, form, consumerSecret, tokenSecret);
    if (!computed || !crypto::ConstantTimeEqual(form.Get("oauth_signature"), *computed)) {
      const int64_t now = nonces.Now();
      return Fail(fmt::format("oauth timestamp is from the future: now {}, ts {}, diff {}", now, *ts,
                              SaturatingSub(now, *ts)));
    }
  }
  // Test and insertion are one step under the store's lock.
  if (!nonces.Insert(nonce, ts ? std::optional<int64_t>(*ts) : std::nullopt)) {
    return Fail("oauth nonce has already been seen");
  }

  if (tsText.empty()) return Fail("oauth timestamp is missing");
  if (!ts) return Wrap(ts.error(), "oauth timestamp must be an integer value");

  int64_t now = nonces.Now();
  int64_t age = SaturatingSub(now, *ts);
  if (age < -kMaxAhead) {
    return Fail(fmt::format("oauth timestamp is from the future: now {}, ts {}, diff {}", now, *ts, age));
  }
  if (age > kMaxAge) return Fail(fmt::format("oauth timestamp is older than five minutes ({} seconds)", age));

  auto computed = generateOAuthSignature(r, form, consumerSecret, tokenSecret);
  if (!computed) return Fail(computed.error());
  std::string_view received = form.Get("oauth_signature");
  if (!crypto::ConstantTimeEqual(received, *computed)) {
    return Fail(fmt::format("oauth signature does not match, {} != {}", received, *computed));
  }
  return {};
}

}  // namespace modulon::oauth
