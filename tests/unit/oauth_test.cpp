// Launch verification, checked against requests signed by an independent signer
// (tests/support/oauthsign/sign_launch.py) and against hand-written base strings.
#include "oauth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/clock.h"
#include "http/form.h"
#include "oauthsign/launch.h"

namespace modulon {
namespace {

using SignedLaunch = testing::SignedLaunchFixture;

std::vector<SignedLaunch> LoadSignedLaunches() { return testing::LoadSignedLaunchFixtures(); }

// A clock standing at the given Unix second.
std::shared_ptr<ManualClock> ClockAt(int64_t unix) {
  return std::make_shared<ManualClock>(Time::FromUnix(unix));
}

// Verifies with a nonce set of its own and the clock standing at now.
Status VerifyAt(const http::Request& r, const std::string& secret, int64_t now) {
  // A fresh NonceStore per call means a repeated nonce is never the reason for a refusal here.
  // That lets one signed launch be verified many times with a single byte changed.
  auto form = http::ParseForm(r);
  if (!form) return std::unexpected(form.error());
  oauth::NonceStore nonces(ClockAt(now));
  return oauth::Verify(r, *form, secret, "", nonces);
}

// Success maps to an empty string, matching the "" entries of kExpected.
std::string ErrorOf(const Status& s) { return s ? "" : s.error().message; }

// What verification must say of each signed launch: "" accepts, anything else
// is the beginning of the refusal.
const std::map<std::string, std::string> kExpected = {
    {"basic", ""},
    {"query_and_body", ""},
    {"text_encoding", ""},
    {"blanks_as_percent20", ""},
    {"secret_needs_encoding", ""},
    {"forwarded_http", ""},
    {"host_with_port", ""},
    {"appengine_host", ""},
    {"plus_timestamp", ""},
    {"repeated_name_second_unsigned", ""},
    // Only the first value of a repeated name is signed here; the signer signs both.
    {"repeated_name_both_signed", "oauth signature does not match, "},
    // The signer drops the default port; the service signs Host as sent.
    {"default_port_in_host", "oauth signature does not match, "},
    {"decimal_timestamp",
     "oauth timestamp must be an integer value: parsing \"1700000000.0\": invalid syntax"},
    {"exponent_timestamp", "oauth timestamp must be an integer value: parsing \"1.7e9\": invalid syntax"},
    {"blank_timestamp", "oauth timestamp must be an integer value: parsing \" 1700000000\": invalid syntax"},
    {"empty_nonce", "oauth nonce is missing"},
};

// Each signed launch must have an expectation. Because seen holds only names that passed that
// check, equal sizes at the end mean every expectation named a launch. Accepted launches must also
// rebuild the signer's own base string byte for byte.
TEST(SignedLaunches, VerificationAgreesWithTheIndependentSigner) {
  auto launches = LoadSignedLaunches();
  std::set<std::string> seen;
  for (const auto& f : launches) {
    SCOPED_TRACE(f.name);
    seen.insert(f.name);
    ASSERT_TRUE(kExpected.contains(f.name)) << "no expectation for this signed launch";
    const std::string& want = kExpected.at(f.name);
    std::string got = ErrorOf(VerifyAt(f.request, f.consumerSecret, f.timestamp));
    if (want.empty()) {
      EXPECT_EQ(got, "");
      auto form = http::ParseForm(f.request);
      ASSERT_TRUE(form);
      EXPECT_EQ(oauth::generateSignatureBaseString(f.request, *form).value(), f.signerBaseString);
    } else {
      // Refusals are compared by prefix, because a signature mismatch message goes on to quote
      // both signatures.
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    }
  }
  EXPECT_EQ(seen.size(), kExpected.size()) << "an expectation names no signed launch";
}

// Always returns a byte different from c: 'A' becomes 'B', and every other byte becomes 'A'.
char Changed(char c) { return c == 'A' ? 'B' : 'A'; }

// Every byte of what the signature covers is changed in turn, and each change
// must be refused. The unsigned second value of a repeated name is the exception
// (see UnsignedSecondValueMayChange).
TEST(SignedLaunches, EveryOneByteChangeIsRefused) {
  for (const auto& f : LoadSignedLaunches()) {
    // Only launches that verify unchanged are mutated, since a refused one would already fail for
    // its own reason.
    if (kExpected.at(f.name) != "") continue;
    SCOPED_TRACE(f.name);
    std::vector<std::string> accepted;
    auto check = [&](const http::Request& r, const std::string& secret, const std::string& what) {
      if (VerifyAt(r, secret, f.timestamp)) accepted.push_back(what);
    };

    size_t signedBody = f.request.body.size();
    // rfind gives the start of the unsigned trailing pair, so body bytes from there on are not
    // changed here.
    if (f.name == "repeated_name_second_unsigned") signedBody = f.request.body.rfind("&custom_x=second");
    // Copies the request for each index below limit, changes that byte of the field the accessor
    // returns, and records the position if the copy is still accepted.
    auto mutate = [&](auto field, size_t limit, const char* label) {
      for (size_t i = 0; i < limit; ++i) {
        http::Request r = f.request;
        std::string& s = field(r);
        s[i] = Changed(s[i]);
        check(r, f.consumerSecret, std::string(label) + " byte " + std::to_string(i));
      }
    };
    mutate([](http::Request& r) -> std::string& { return r.body; }, signedBody, "body");
    mutate([](http::Request& r) -> std::string& { return r.method; }, f.request.method.size(), "method");
    mutate([](http::Request& r) -> std::string& { return r.path; }, f.request.path.size(), "path");
    mutate([](http::Request& r) -> std::string& { return r.rawQuery; }, f.request.rawQuery.size(), "query");

    // The header that names the host, and the scheme header where one was sent.
    for (const char* name : {"X-Appengine-Default-Version-Hostname", "Host", "X-Forwarded-Proto"}) {
      std::string value(f.request.headers.Get(name));
      if (value.empty()) continue;
      for (size_t i = 0; i < value.size(); ++i) {
        http::Request r = f.request;
        std::string changed = value;
        changed[i] = Changed(changed[i]);
        r.headers.Set(name, changed);
        // The host is also held in r.host, so the changed value is written there as well as to the
        // header.
        if (std::string_view(name) == "Host") r.host = changed;
        check(r, f.consumerSecret, std::string(name) + " byte " + std::to_string(i));
      }
      if (std::string_view(name) != "X-Forwarded-Proto") break;  // Host is not read beside the other one
    }
    for (size_t i = 0; i < f.consumerSecret.size(); ++i) {
      std::string secret = f.consumerSecret;
      secret[i] = Changed(secret[i]);
      check(f.request, secret, "secret byte " + std::to_string(i));
    }
    // The streamed message is only built when the check fails, so front() is read only on a
    // non-empty list.
    EXPECT_TRUE(accepted.empty()) << "accepted after a change of " << accepted.front();
  }
}

TEST(SignedLaunches, UnsignedSecondValueMayChange) {
  for (const auto& f : LoadSignedLaunches()) {
    if (f.name != "repeated_name_second_unsigned") continue;
    http::Request r = f.request;
    // Replacing the last six bytes turns "second" into "SECOND", which changes only the unsigned
    // value.
    ASSERT_TRUE(r.body.ends_with("&custom_x=second"));
    r.body.replace(r.body.size() - 6, 6, "SECOND");
    EXPECT_EQ(ErrorOf(VerifyAt(r, f.consumerSecret, f.timestamp)), "");
    return;
  }
  FAIL() << "signed launch repeated_name_second_unsigned not found";
}

SignedLaunch Basic() {
  for (auto& f : LoadSignedLaunches()) {
    if (f.name == "basic") return f;
  }
  // The failure is non-fatal; the empty fixture returned lets the caller run on and fail on its
  // own checks.
  ADD_FAILURE() << "signed launch basic not found";
  return {};
}

// The window accepts a timestamp up to 300 seconds old and up to 60 seconds ahead. With the basic
// timestamp 1700000000 and now at 1699999939, diff is now − ts = −61, one second past the
// allowance.
TEST(Verify, TimeWindowEdges) {
  const SignedLaunch f = Basic();
  const int64_t ts = f.timestamp;
  struct Case {
    int64_t now;
    std::string want;
  } cases[] = {
      {ts, ""},
      {ts + 300, ""},
      {ts + 301, "oauth timestamp is older than five minutes (301 seconds)"},
      {ts - 60, ""},
      {ts - 61, "oauth timestamp is from the future: now 1699999939, ts 1700000000, diff -61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - ts);
    EXPECT_EQ(ErrorOf(VerifyAt(f.request, f.consumerSecret, c.now)), c.want);
  }
}

// Requests without a usable signature: each is refused by the first check it fails.
TEST(Verify, ChecksInOrder) {
  // Worked values: −5 is 1700000000 + 5 = 1700000005 seconds old. −9223372036854775808 is reported
  // as 9223372036854775807 seconds old instead of wrapping. For 9223372036854775807, diff is
  // 1700000000 − 9223372036854775807 = −9223372035154775807. 9223372036854775808 is one past the
  // largest int64, so it fails as out of range rather than as bad syntax.
  constexpr int64_t kNow = 1700000000;
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
    // The number of nonces the store keeps after the refusal. A present nonce is kept even when
    // the timestamp is missing, malformed or too old. Nothing is kept for an empty nonce, one over
    // 256 bytes, or an unsigned request from the future.
    size_t noncesAfter;
  } cases[] = {
      {{}, "oauth nonce is missing", 0},
      {{{"oauth_nonce", ""}, {"oauth_timestamp", "1700000000"}}, "oauth nonce is missing", 0},
      {{{"oauth_nonce", "n"}}, "oauth timestamp is missing", 1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", ""}}, "oauth timestamp is missing", 1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "12a"}},
       "oauth timestamp must be an integer value: parsing \"12a\": invalid syntax",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "+-1"}},
       "oauth timestamp must be an integer value: parsing \"+-1\": invalid syntax",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "1\n2"}},
       "oauth timestamp must be an integer value: parsing \"1\\n2\": invalid syntax",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "9223372036854775808"}},
       "oauth timestamp must be an integer value: parsing \"9223372036854775808\": value out of range",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "-9223372036854775808"}},
       "oauth timestamp is older than five minutes (9223372036854775807 seconds)",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "9223372036854775807"}},
       "oauth timestamp is from the future: now 1700000000, ts 9223372036854775807, diff "
       "-9223372035154775807",
       0},  // unsigned, from beyond the window: nothing is kept
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "-5"}},
       "oauth timestamp is older than five minutes (1700000005 seconds)",
       1},
      {{{"oauth_nonce", std::string(257, 'n')}, {"oauth_timestamp", "1700000000"}},
       "oauth nonce is longer than 256 bytes",
       0},
      {{{"oauth_nonce", std::string(256, 'n')},
        {"oauth_timestamp", "1700000000"},
        {"oauth_signature", "c2lnbmF0dXJl"}},
       "oauth signature does not match, c2lnbmF0dXJl != ",
       1},
      {{{"oauth_nonce", "n"}, {"oauth_timestamp", "1700000000"}, {"oauth_signature", "c2lnbmF0dXJl"}},
       "oauth signature does not match, c2lnbmF0dXJl != ",
       1},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.path = "/lti/launch";
    r.host = "example.org";
    http::Values form;
    for (const auto& [n, v] : c.params) form.Add(n, v);
    SCOPED_TRACE(c.want);
    oauth::NonceStore nonces(ClockAt(kNow));
    std::string got = ErrorOf(oauth::Verify(r, form, "secret", "", nonces));
    // A prefix comparison leaves out the computed signature that follows "!= " in the mismatch
    // message.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(nonces.Size(), c.noncesAfter);
  }
}

TEST(Verify, SignatureMustMatchExactly) {
  const SignedLaunch f = Basic();
  auto form = http::ParseForm(f.request);
  ASSERT_TRUE(form);
  const std::string good(form->Get("oauth_signature"));
  // The correct signature here is 28 characters ending in one '=' pad. Dropping its last character
  // or adding a second '=' therefore gives near misses that must still be refused.
  ASSERT_EQ(good.size(), 28u);
  ASSERT_TRUE(good.ends_with("="));
  // The same signature with the letter case of its first letter swapped.
  std::string otherCase = good;
  // Only the first letter has its case swapped, so the variant differs from the good signature in
  // one byte.
  for (char& c : otherCase) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      break;
    }
  }
  ASSERT_NE(otherCase, good);
  // Each variant, and the empty string, must be refused with both values quoted, so the comparison
  // neither folds case nor ignores padding.
  for (const std::string& received : {otherCase, good.substr(0, 27), good + "=", std::string()}) {
    SCOPED_TRACE(received);
    http::Values changed;
    for (const auto& [n, v] : form->pairs()) changed.Add(n, n == "oauth_signature" ? received : v);
    oauth::NonceStore nonces(ClockAt(f.timestamp));
    EXPECT_EQ(ErrorOf(oauth::Verify(f.request, changed, f.consumerSecret, "", nonces)),
              "oauth signature does not match, " + received + " != " + good);
  }
}

// A nonce that gets past the nonce check is used up whatever the outcome: accepted, too old, from
// the future with a good signature, or badly signed. A second try is then refused as already seen.
TEST(Verify, NonceOfEveryRequestThatGetsPastTheNonceCheckIsUsedUp) {
  const SignedLaunch f = Basic();
  auto form = http::ParseForm(f.request);
  ASSERT_TRUE(form);
  http::Values badSignature;
  for (const auto& [n, v] : form->pairs()) badSignature.Add(n, n == "oauth_signature" ? "AAAA" : v);
  struct Case {
    const char* what;
    const http::Values* form;
    int64_t now;
    std::string firstError;
  } cases[] = {
      {"accepted", &*form, f.timestamp, ""},
      {"too old", &*form, f.timestamp + 301, "oauth timestamp is older than five minutes (301 seconds)"},
      {"from the future", &*form, f.timestamp - 61, "oauth timestamp is from the future: "},
      {"bad signature", &badSignature, f.timestamp, "oauth signature does not match, AAAA != "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = ClockAt(c.now);
    oauth::NonceStore nonces(clock);
    std::string first = ErrorOf(oauth::Verify(f.request, *c.form, f.consumerSecret, "", nonces));
    EXPECT_EQ(first.substr(0, c.firstError.size()), c.firstError);
    // Sent again unchanged, and again once the clock would let the timestamp pass.
    EXPECT_EQ(ErrorOf(oauth::Verify(f.request, *c.form, f.consumerSecret, "", nonces)),
              "oauth nonce has already been seen");
    // Moving the clock to the launch's own timestamp puts it inside the window, so only the nonce
    // store can still refuse it.
    clock->Set(Time::FromUnix(f.timestamp));
    EXPECT_EQ(ErrorOf(oauth::Verify(f.request, *c.form, f.consumerSecret, "", nonces)),
              "oauth nonce has already been seen");
  }
}

TEST(NonceStore, RemembersWhatCouldStillBeReplayedAndForgetsTheRest) {
  const int64_t t0 = 1700000000;
  // Once the clock is this many seconds past an entry's time, the entry is dropped: one more than
  // kMaxAge + kMargin.
  const int64_t forgotten = oauth::kMaxAge + oauth::NonceStore::kMargin + 1;  // seconds after
  auto clock = ClockAt(t0);
  oauth::NonceStore nonces(clock);
  // Insert returns true only for a nonce not already held, so 1000 + 3 distinct names give 1003.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(nonces.Insert("old-" + std::to_string(i), t0));
  ASSERT_TRUE(nonces.Insert("unparsed", std::nullopt));
  ASSERT_TRUE(nonces.Insert("ahead", t0 + 60));
  ASSERT_TRUE(nonces.Insert("long-ago", t0 - 100000));
  EXPECT_EQ(nonces.Size(), 1003u);

  // While a request with timestamp t0 can pass the window, its nonce stays.
  clock->Set(Time::FromUnix(t0 + oauth::kMaxAge));
  // A nonce is matched by its string alone: "unparsed" and "long-ago" are refused here with
  // timestamp t0, although they were stored with other timestamps.
  EXPECT_FALSE(nonces.Insert("old-7", t0));
  EXPECT_FALSE(nonces.Insert("unparsed", t0));
  EXPECT_FALSE(nonces.Insert("long-ago", t0));

  // Past the window (and the margin) the set shrinks on the next insertion...
  clock->Set(Time::FromUnix(t0 + forgotten));
  // Pruning runs during this Insert. Every entry stored at t0 goes, including the one without a
  // timestamp and the one 100000 seconds old. "ahead" stays until the clock reaches t0 + 60 +
  // forgotten, as the last lines show.
  EXPECT_TRUE(nonces.Insert("new", t0 + forgotten));
  EXPECT_EQ(nonces.Size(), 2u);  // "ahead" and "new"
  // ...but a nonce whose timestamp still passes is refused.
  EXPECT_FALSE(nonces.Insert("ahead", t0 + 60));
  clock->Set(Time::FromUnix(t0 + 60 + forgotten));
  EXPECT_TRUE(nonces.Insert("ahead", t0 + 60));
}

// Requests from the future would pin memory until their time comes; only a
// correctly signed one is kept, and its replay is refused once it could pass.
TEST(Verify, OnlySignedRequestsFromTheFutureAreRemembered) {
  constexpr int64_t kNow = 1700000000;
  auto clock = ClockAt(kNow);
  oauth::NonceStore nonces(clock);
  const auto verify = [&](const http::Request& r) {
    auto form = http::ParseForm(r);
    return ErrorOf(oauth::Verify(r, *form, "secret", "", nonces));
  };
  for (int i = 0; i < 100; ++i) {
    // Each forged request is timestamped a day ahead and signed with a secret the verifier does
    // not use, so it is both outside the window and unsigned, and none may be stored.
    http::Request forged = testing::SignedLaunchRequest({{"lti_version", "LTI-1p0"}}, "key", "not-the-secret",
                                                        "forged-" + std::to_string(i), kNow + 86400);
    EXPECT_TRUE(verify(forged).starts_with("oauth timestamp is from the future"));
  }
  EXPECT_EQ(nonces.Size(), 0u);

  const http::Request early =
      testing::SignedLaunchRequest({{"lti_version", "LTI-1p0"}}, "key", "secret", "early", kNow + 3600);
  EXPECT_TRUE(verify(early).starts_with("oauth timestamp is from the future"));
  EXPECT_EQ(nonces.Size(), 1u);
  clock->Set(Time::FromUnix(kNow + 3600));  // now it could pass the window
  // Once its timestamp falls inside the window, the kept nonce blocks the replay.
  EXPECT_EQ(verify(early), "oauth nonce has already been seen");
}

TEST(NonceStore, ConcurrentInsertionsOfOneNonceLetExactlyOneThrough) {
  oauth::NonceStore nonces(ClockAt(1700000000));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  // Four threads insert the same 500 names, so 2000 attempts must yield exactly 500 successes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (nonces.Insert("n" + std::to_string(i), 1700000000)) ++passed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 500);
  EXPECT_EQ(nonces.Size(), 500u);
}

// Only letters, digits, '-', '.', '_' and '~' pass through. Every other byte becomes % and two
// upper-case hex digits, so the two UTF-8 bytes of ö give two escapes. The explicit length of 2
// keeps the NUL byte in the last input.
TEST(PercentEncode, EncodesEveryByteButTheUnreserved) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"\t\n", "%09%0A"},
      {"ö", "%C3%B6"},
      {"+*&=%/", "%2B%2A%26%3D%25%2F"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth::percentEncode(c.in), c.want) << c.in;
}

TEST(SigningKey, EncodesBothSecrets) {
  // Both secrets are percent-encoded and joined by '&', and the '&' stays even when the second
  // secret is empty.
  EXPECT_EQ(oauth::generateSigningKey("a b&c", ""), "a%20b%26c&");
  EXPECT_EQ(oauth::generateSigningKey("s", "t~ö"), "s&t~%C3%B6");
}

// Base strings written out by hand, for what the signer cannot show.
TEST(SignatureBaseString, HandWrittenCases) {
  struct Case {
    const char* what;
    std::string method, host, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  } cases[] = {
      {"no parameters",
       "POST",
       "example.org",
       "/lti/launch",
       {},
       {},
       "POST&https%3A%2F%2Fexample.org%2Flti%2Flaunch&"},
      {"method in upper case, blank as %20, tab as %09",
       "post",
       "example.org",
       "/lti/launch",
       {},
       {{"b", "x y\tz"}},
       "POST&https%3A%2F%2Fexample.org%2Flti%2Flaunch&b%3Dx%2520y%2509z"},
      {"the default port stays when Host has it",
       "POST",
       "example.org:443",
       "/lti/launch",
       {},
       {{"a", "1"}},
       "POST&https%3A%2F%2Fexample.org%3A443%2Flti%2Flaunch&a%3D1"},
      {"scheme from X-Forwarded-Proto, as sent",
       "POST",
       "example.org",
       "/lti/launch",
       {{"X-Forwarded-Proto", "HTTP"}},
       {},
       "POST&HTTP%3A%2F%2Fexample.org%2Flti%2Flaunch&"},
      {"an empty X-Forwarded-Proto means https",
       "POST",
       "example.org",
       "/lti/launch",
       {{"X-Forwarded-Proto", ""}},
       {},
       "POST&https%3A%2F%2Fexample.org%2Flti%2Flaunch&"},
      {"host from X-Appengine-Default-Version-Hostname",
       "POST",
       "10.0.0.1:8080",
       "/lti/launch",
       {{"X-Appengine-Default-Version-Hostname", "app.example.com"}},
       {},
       "POST&https%3A%2F%2Fapp.example.com%2Flti%2Flaunch&"},
      {"the decoded path",
       "POST",
       "example.org",
       "/lti/a b",
       {},
       {},
       "POST&https%3A%2F%2Fexample.org%2Flti%2Fa%20b&"},
      {"first value only, oauth_signature left out, oauth_ names in",
       "POST",
       "example.org",
       "/l",
       {},
       {{"x", "1"}, {"oauth_signature", "sig"}, {"x", "2"}, {"oauth_nonce", "n"}, {"oauth_timestamp", "5"}},
       "POST&https%3A%2F%2Fexample.org%2Fl&oauth_nonce%3Dn%26oauth_timestamp%3D5%26x%3D1"},
      {"names in the order of their raw bytes",
       "POST",
       "example.org",
       "/l",
       {},
       {{"a/", "2"}, {"B", "3"}, {"a.", "1"}, {"\xc3\xa4", "4"}},
       "POST&https%3A%2F%2Fexample.org%2Fl&B%3D3%26a.%3D1%26a%252F%3D2%26%25C3%25A4%3D4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r;
    r.method = c.method;
    r.host = c.host;
    // Host is set both as the request field and as the Host header. X-Forwarded-Proto is used as
    // sent, an empty one gives https, and the App Engine header replaces the host.
    r.headers.Add("Host", c.host);
    r.path = c.path;
    for (const auto& [n, v] : c.headers) r.headers.Add(n, v);
    http::Values form;
    // Names sort by their raw bytes before encoding. '.' (0x2E) comes before '/' (0x2F), so "a."
    // precedes "a/" even though the encoded "a%2F" would sort first. Upper-case "B" precedes both.
    for (const auto& [n, v] : c.params) form.Add(n, v);
    EXPECT_EQ(oauth::generateSignatureBaseString(r, form).value(), c.want);
  }
}

}  // namespace
}  // namespace modulon
