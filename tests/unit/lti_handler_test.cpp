// The launch and the OAuth2 return, called directly with scripted datastore
// and token endpoint answers. Every test ends with a look through the log for
// the secrets it used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/log.h"
#include "http/response.h"
#include "http/router.h"
#include "lti/handler.h"
#include "mocks/mock_datastore.h"
#include "mocks/session_values.h"
#include "oauthsign/launch.h"

namespace modulon {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

// This Unix time drives the fixture's clock and is the timestamp of every signed launch.
constexpr int64_t kNow = 1700000000;
constexpr char kConsumerKey[] = "consumer-key";
constexpr char kConsumerSecret[] = "consumer-secret-Zx81";
constexpr char kClientSecret[] = "client-secret-Qw8";
constexpr char kClientID[] = "170000000000042";
// md5 of "abcd:canvas.example.edu:u-535fa" and of the same with ":4711" (and ":4712").
constexpr char kTokenUserID[] = "9bcf8ef510dcfae62a18cc107dbab637";
constexpr char kSessionID[] = "633d2053356c8617080045bcc8a5799e";
constexpr char kSessionID4712[] = "ed3ca00bf5a5d9746e9b9698f31d2c52";
// The HTML page that people are shown when the launch signature fails.
constexpr char kFailedPage[] =
    "<!DOCTYPE html><html><body><h1>Failed to launch app</h1><p>We could not validate oAuth "
    ":/</p></body></html>";
// The answer shown when the user turns down the authorization.
constexpr char kRefusedText[] = "Ledsen, men vi behöver ditt tillstånd för att kunna tala med Canvas.";

using Params = testing::FormParams;

// A complete, valid launch form; the tests derive their variants from it through Apply.
Params LaunchParams() {
  return {
      {"lti_message_type", "basic-lti-launch-request"},
      {"lti_version", "LTI-1p0"},
      {"custom_canvas_user_id", "1234"},
      {"custom_canvas_course_id", "4711"},
      {"custom_canvas_api_domain", "canvas.example.edu"},
      {"user_id", "u-535fa"},
      {"roles", "Instructor"},
      {"context_label", "DA2005"},
      {"context_title", "Programmering"},
  };
}

// Changes to the launch parameters: a value replaces (or adds), nullopt removes.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every pair with the name is removed first, so duplicates collapse, and then the new value is
// appended at the end. For example, {"roles", nullopt} only removes the roles.
Params Apply(Params p, const Changes& changes) {
  for (const auto& [name, value] : changes) {
    std::erase_if(p, [&](const auto& kv) { return kv.first == name; });
    if (value) p.emplace_back(name, *value);
  }
  return p;
}

using testing::FormEncode;

// An unsigned form POST with the body exactly as given. It is used where the form itself must fail
// to parse.
http::Request PostForm(const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/lti/launch";
  r.host = "modulon.example.org";
  r.remoteAddr = "192.0.2.1:1234";
  r.headers.Add("Host", r.host);
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = body;
  return r;
}

// A launch signed as Canvas signs it (the signer is checked against an
// independent one in oauth_test).
http::Request SignedLaunch(const Params& params, const std::string& nonce,
                           const std::string& secret = kConsumerSecret) {
  // Signed with the fixed consumer key, the given secret and nonce, and the timestamp kNow.
  return testing::SignedLaunchRequest(params, kConsumerKey, secret, nonce, kNow);
}

http::Request OAuth2Return(const std::string& query, const std::string& method = "GET") {
  http::Request r;
  r.method = method;
  r.path = "/lti/checkOAuth2";
  r.rawQuery = query;
  // The target gets a query only when one is given, like the static file tests do.
  r.target = r.path + (query.empty() ? "" : "?" + query);
  r.host = "modulon.example.org";
  r.remoteAddr = "192.0.2.1:1234";
  r.headers.Add("Host", r.host);
  return r;
}

httpclient::Response TokenAnswer(int status, std::string body) {
  httpclient::Response res;
  res.status = status;
  // The reason phrase depends only on whether the status is 200; the body is always JSON.
  res.statusLine = std::to_string(status) + (status == 200 ? " OK" : " Bad Request");
  res.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  res.body = std::move(body);
  return res;
}

class LTIHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink replaces normal log output. Each captured line loses its 20-character date prefix
    // and its line feed, so tests compare messages exactly.
    SetLogSinkForTesting([this](std::string_view line) {
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the line feed.
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      log_.push_back(std::move(l));
    });
    oauth2::Config conf;
    conf.ClientID = kClientID;
    conf.ClientSecret = kClientSecret;
    conf.AuthURL = "https://canvas.example.edu/login/oauth2/auth";
    conf.TokenURL = "https://canvas.example.edu/login/oauth2/token";
    conf.RedirectURL = "https://modulon.example.org/lti/checkOAuth2";
    conf.Scopes = oauth2::CanvasScopes();
    // The client shares the mocked doer and the manual clock with the handler, so every token
    // exchange goes through the mock and expiry times are predictable.
    client_ = std::make_shared<oauth2::Client>(conf, doer_, clock_);
    NewHandler();
  }

  // A handler over a fresh session store and state table.
  void NewHandler() {
    // Each new handler gets a fresh session store, state table and nonce store, so nothing carries
    // over between cases. The datastore and doer mocks stay the same.
    store_ = std::make_shared<session::MemorySessionStore>(clock_);
    states_ = std::make_shared<lti::AuthStates>(clock_);
    handler_ = std::make_unique<lti::Handler>(store_, kConsumerKey, kConsumerSecret, "abcd", client_, ds_,
                                              "https://canvas.example.edu/api/v1", doer_,
                                              std::make_shared<oauth::NonceStore>(clock_), states_);
  }

  void TearDown() override {
    // The sink is removed first, so nothing logged during the checks is captured.
    SetLogSinkForTesting(nullptr);
    // Among the secrets is the client ID and client secret joined by a colon and base64-encoded,
    // the form of HTTP Basic credentials. Each test can add its own tokens through secrets_.
    std::vector<std::string> secrets = {kConsumerSecret, kClientSecret, kSessionID, kSessionID4712,
                                        crypto::Base64Encode(std::string(kClientID) + ":" + kClientSecret)};
    secrets.insert(secrets.end(), secrets_.begin(), secrets_.end());
    for (const auto& line : log_) {
      for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << "secret in log: " << line;
    }
  }

  http::BufferedResponse Launch(http::Request r) {
    http::BufferedResponse w;
    handler_->Launch(r, w);
    return w;
  }
  http::BufferedResponse Check(http::Request r) {
    http::BufferedResponse w;
    handler_->CheckOAuth2(r, w);
    return w;
  }

  // A session as a launch without a stored token leaves it, and the state of
  // its authorization request in state_.
  std::shared_ptr<session::MemorySession> FilledSession() {
    // Session creates the session under kSessionID. It is filled with only the token user and the
    // user ID, as a launch leaves it before a token exists.
    auto s = store_->Session(kSessionID);
    s->Update([](session::Record& r) {
      r.tokenUserID = kTokenUserID;
      r.userID = 1234;
    });
    // The state is bound to kSessionID and stored in state_, ready for the return tests to send
    // back.
    state_ = states_->Issue(kSessionID);
    return s;
  }

  std::shared_ptr<session::MemorySessionStore> store_;
  std::shared_ptr<lti::AuthStates> states_;
  std::string state_;
  std::shared_ptr<StrictMock<testing::MockDatastore>> ds_ =
      std::make_shared<StrictMock<testing::MockDatastore>>();
  std::shared_ptr<StrictMock<testing::MockDoer>> doer_ = std::make_shared<StrictMock<testing::MockDoer>>();
  std::shared_ptr<oauth2::Client> client_;
  std::unique_ptr<lti::Handler> handler_;
  // The one clock of the handler, its stores and the OAuth2 client.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Time::FromUnix(kNow));
  std::vector<std::string> log_;
  std::vector<std::string> secrets_;
};

// A plain error body is the message followed by a line feed, sent with the nosniff header.
void ExpectPlainError(const http::BufferedResponse& w, int status, const std::string& message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), message + "\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

oauth2::Token StoredToken(Time expiry) {
  return {.AccessToken = "AT-stored-secret",
          .TokenType = "Bearer",
          .RefreshToken = "RT-stored-secret",
          .Expiry = expiry};
}

// Every refusal is a 400 with one exact log line, and no session is left behind. The last case
// shows that the session-ID fields are checked before roles: the empty course ID is reported
// although roles is also missing. An empty user ID counts as missing.
TEST_F(LTIHandlerTest, LaunchRefusals) {
  struct Case {
    const char* what;
    Changes changes;
    int status;
    std::string message;
    std::string logLine;
  } cases[] = {
      {"wrong consumer key",
       {{"oauth_consumer_key", "other-key"}},
       400,
       "invalid OAuth consumer key",
       "invalid OAuth Consumer Key: other-key"},
      {"not a launch",
       {{"lti_message_type", "ContentItemSelectionRequest"}},
       400,
       "failed to launch LTI app",
       "this is not a launch: ContentItemSelectionRequest"},
      {"message type missing",
       {{"lti_message_type", std::nullopt}},
       400,
       "failed to launch LTI app",
       "this is not a launch: "},
      {"wrong version",
       {{"lti_version", "LTI-2p0"}},
       400,
       "wrong LTI version received",
       "wrong LTI version: LTI-1p0 != LTI-2p0"},
      {"user id missing",
       {{"custom_canvas_user_id", std::nullopt}},
       400,
       "missing required information from LMS",
       "missing POST variable custom_canvas_user_id (needed for session ID)"},
      {"user id empty",
       {{"custom_canvas_user_id", ""}},
       400,
       "missing required information from LMS",
       "missing POST variable custom_canvas_user_id (needed for session ID)"},
      {"course id missing",
       {{"custom_canvas_course_id", std::nullopt}},
       400,
       "missing required information from LMS",
       "missing POST variable custom_canvas_course_id (needed for session ID)"},
      {"api domain missing",
       {{"custom_canvas_api_domain", std::nullopt}},
       400,
       "missing required information from LMS",
       "missing POST variable custom_canvas_api_domain (needed for session ID)"},
      {"LTI user id missing",
       {{"user_id", std::nullopt}},
       400,
       "missing required information from LMS",
       "missing POST variable user_id (needed for session ID)"},
      {"roles missing",
       {{"roles", std::nullopt}},
       400,
       "missing required information from LMS",
       "missing POST variable roles"},
      {"first missing one named",
       {{"roles", std::nullopt}, {"custom_canvas_course_id", ""}},
       400,
       "missing required information from LMS",
       "missing POST variable custom_canvas_course_id (needed for session ID)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A fresh nonce per case keeps the nonce store from refusing a case as a repeat.
    auto w = Launch(SignedLaunch(Apply(LaunchParams(), c.changes), "nonce-" + std::to_string(n++)));
    ExpectPlainError(w, c.status, c.message);
    EXPECT_EQ(log_, std::vector<std::string>{c.logLine});
    EXPECT_EQ(store_->Size(), 0u);
  }
}

TEST_F(LTIHandlerTest, LaunchOfMalformedFormIsRefused) {
  // %zz is not a valid percent escape, so form parsing fails before any OAuth check.
  auto w = Launch(PostForm("user_id=%zz"));
  ExpectPlainError(w, 400, "could not parse form");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("could not parse form: ")) << log_[0];
}

// The consumer key sent as a multipart part is not read, so the log shows an empty key.
TEST_F(LTIHandlerTest, MultipartBodyContributesNothing) {
  http::Request r = PostForm(
      "--b\r\nContent-Disposition: form-data; name=\"oauth_consumer_key\"\r\n\r\n"
      "consumer-key\r\n--b--\r\n");
  r.headers.Set("Content-Type", "multipart/form-data; boundary=b");
  ExpectPlainError(Launch(r), 400, "invalid OAuth consumer key");
  EXPECT_EQ(log_, std::vector<std::string>{"invalid OAuth Consumer Key: "});
}

// A bad signature still answers 200, with the HTML page instead of a plain error.
TEST_F(LTIHandlerTest, FailedVerificationAnswersThePageForPeople) {
  auto w = Launch(SignedLaunch(LaunchParams(), "n1", "not-the-secret"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), kFailedPage);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("error verifying OAuth: oauth signature does not match, ")) << log_[0];
  EXPECT_EQ(store_->Size(), 0u);

  // The nonce is used up: the same nonce, correctly signed, is refused too.
  log_.clear();
  // The failed attempt used up the nonce, so a correct signature with n1 is refused as a repeat.
  w = Launch(SignedLaunch(LaunchParams(), "n1"));
  EXPECT_EQ(w.body(), kFailedPage);
  EXPECT_EQ(log_, std::vector<std::string>{"error verifying OAuth: oauth nonce has already been seen"});
}

// Refusals made before the signature check must not use up the nonce. So the same nonce in a
// correct launch then succeeds, and only that launch looks up the token.
TEST_F(LTIHandlerTest, ChecksBeforeVerificationLeaveTheNonceUnused) {
  const Changes refusals[] = {
      {{"oauth_consumer_key", "other-key"}},
      {{"lti_message_type", "other"}},
      {{"lti_version", "LTI-2p0"}},
  };
  int n = 0;
  for (const auto& changes : refusals) {
    const std::string nonce = "reused-" + std::to_string(n++);
    SCOPED_TRACE(nonce);
    EXPECT_EQ(Launch(SignedLaunch(Apply(LaunchParams(), changes), nonce)).status(), 400);
    EXPECT_CALL(*ds_, Token(kTokenUserID)).WillOnce(Return(std::unexpected(ErrNoResult())));
    EXPECT_EQ(Launch(SignedLaunch(LaunchParams(), nonce)).status(), 303);
  }
}

TEST_F(LTIHandlerTest, LaunchWithoutStoredTokenGoesToAuthorization) {
  // ErrNoResult means no stored token, which sends the user on to authorization.
  EXPECT_CALL(*ds_, Token(kTokenUserID)).WillOnce(Return(std::unexpected(ErrNoResult())));
  auto w = Launch(SignedLaunch(LaunchParams(), "n1"));
  EXPECT_EQ(w.status(), 303);
  const std::string location(w.headers().Get("Location"));
  // The state is a fresh single-use value; the session identifier stays here.
  EXPECT_EQ(location.find(kSessionID), std::string::npos) << location;
  const size_t at = location.find("state=");
  ASSERT_NE(at, std::string::npos) << location;
  // The state is taken as the 32 characters after "state=", matching the length AuthStates issues.
  const std::string state = location.substr(at + 6, 32);
  EXPECT_EQ(location, client_->AuthCodeURL(state));
  // Take returns the session the state was issued for and uses the state up.
  EXPECT_EQ(states_->Take(state), kSessionID);
  EXPECT_NE(location.find("access_type=offline"), std::string::npos) << location;
  EXPECT_TRUE(log_.empty());

  auto s = store_->Find(kSessionID);
  ASSERT_TRUE(s);
  // AccessToken must be empty, since no token has been obtained yet.
  const std::map<std::string_view, std::string> want = {
      {"tokenUserID", kTokenUserID}, {"userID", "1234"},       {"courseID", "4711"},
      {"roles", "Instructor"},       {"courseCode", "DA2005"}, {"courseName", "Programmering"},
      {"AccessToken", ""},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(testing::SessionValue(*s, key), value) << key;
}

TEST_F(LTIHandlerTest, LaunchWithStoredToken) {
  // A stored token is copied into the session even when it has expired. The zero Time prints as
  // year 0001. On a datastore failure or an expiry past year 9999 the answer is 500, yet the
  // session still exists, with no Expiry.
  struct Case {
    const char* what;
    Result<oauth2::Token> stored;
    int status;
    std::string location;
    std::string body;
    std::string logLine;
    std::string expiryKey;
  } cases[] = {
      {"valid token", StoredToken(FromCivilUTC(2031, 2, 3, 4, 5, 6, 500000000)), 303,
       std::string("/?session=") + kSessionID, "", "", "2031-02-03T04:05:06.5Z"},
      // Renewal happens later, on the first API call.
      {"expired token", StoredToken(FromCivilUTC(2001, 1, 1)), 303, std::string("/?session=") + kSessionID,
       "", "", "2001-01-01T00:00:00Z"},
      {"token without expiry", StoredToken(Time{}), 303, std::string("/?session=") + kSessionID, "", "",
       "0001-01-01T00:00:00Z"},
      {"datastore failure", std::unexpected(Error("failed to fetch token: connection lost")), 500, "",
       "could not load token\n",
       "could not load token from datastore: failed to fetch token: connection lost", ""},
      {"expiry beyond year 9999", StoredToken(FromCivilUTC(9999, 12, 31).AddSeconds(86400)), 500, "",
       "error while reading access information\n",
       "could not convert expiry time to string: year 10000 is outside the range 0 to 9999", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A new expectation each round. The strict mock fails the test on any lookup not expected.
    EXPECT_CALL(*ds_, Token(kTokenUserID)).WillOnce(Return(c.stored));
    auto w = Launch(SignedLaunch(LaunchParams(), "nonce-" + std::to_string(n++)));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(log_, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
    auto s = store_->Find(kSessionID);
    ASSERT_TRUE(s);
    EXPECT_EQ(testing::SessionValue(*s, "Expiry"), c.expiryKey);
    if (c.status == 303) {
      EXPECT_EQ(testing::SessionValue(*s, "AccessToken"), "AT-stored-secret");
      EXPECT_EQ(testing::SessionValue(*s, "RefreshToken"), "RT-stored-secret");
      EXPECT_EQ(testing::SessionValue(*s, "TokenType"), "Bearer");
    }
    // A fresh handler per case clears the sessions and nonces left by the previous case.
    NewHandler();
  }
  // The stored tokens are added to the secrets that TearDown looks for in the log.
  secrets_ = {"AT-stored-secret", "RT-stored-secret"};
}

TEST_F(LTIHandlerTest, LaunchesOfOneUserShareTheTokenAndSessionPerCourse) {
  // The expectations are used in order: the first two launches find no token and the third finds
  // one.
  EXPECT_CALL(*ds_, Token(kTokenUserID))
      .WillOnce(Return(std::unexpected(ErrNoResult())))
      .WillOnce(Return(std::unexpected(ErrNoResult())))
      .WillOnce(Return(StoredToken(FromCivilUTC(2031, 1, 1))));

  // Same user and course, another nonce and other roles: the same session, refilled.
  EXPECT_EQ(Launch(SignedLaunch(LaunchParams(), "n1")).status(), 303);
  // The relaunch overwrites roles, and it overwrites the course name and code with empty values
  // whether they are sent empty or not sent at all.
  EXPECT_EQ(Launch(SignedLaunch(
                       Apply(LaunchParams(),
                             {{"roles", "Learner"}, {"context_title", ""}, {"context_label", std::nullopt}}),
                       "n2"))
                .status(),
            303);
  EXPECT_EQ(store_->Size(), 1u);
  auto s = store_->Find(kSessionID);
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::SessionValue(*s, "roles"), "Learner");
  EXPECT_EQ(testing::SessionValue(*s, "courseName"), "");
  EXPECT_EQ(testing::SessionValue(*s, "courseCode"), "");

  // Another course: a second session under the same token user, which finds the token.
  auto w = Launch(SignedLaunch(Apply(LaunchParams(), {{"custom_canvas_course_id", "4712"}}), "n3"));
  EXPECT_EQ(w.headers().Get("Location"), std::string("/?session=") + kSessionID4712);
  EXPECT_EQ(store_->Size(), 2u);
  EXPECT_EQ(testing::SessionValue(*store_->Find(kSessionID4712), "tokenUserID"), kTokenUserID);
  EXPECT_EQ(testing::SessionValue(*store_->Find(kSessionID4712), "courseID"), "4712");
  secrets_ = {"AT-stored-secret", "RT-stored-secret"};
}

// The course ID comes only from the query, and user_id comes from both. The datastore is expected
// to be asked about kTokenUserID, which is built from the body's user_id, so the body wins.
TEST_F(LTIHandlerTest, LaunchReadsQueryAndBodyWithTheBodyFirst) {
  // The course in the query only; the user id in both, where the body's counts.
  Params body = Apply(LaunchParams(), {{"custom_canvas_course_id", std::nullopt}});
  http::Request r = PostForm("");
  r.rawQuery = "custom_canvas_course_id=4711&user_id=from-query";
  r.target = r.path + "?" + r.rawQuery;
  body.emplace_back("oauth_consumer_key", kConsumerKey);
  body.emplace_back("oauth_nonce", "n1");
  body.emplace_back("oauth_timestamp", std::to_string(kNow));
  // The signature is computed over the request with both query and body but without
  // oauth_signature. The body is then encoded again with the signature added.
  r.body = FormEncode(body);
  body.emplace_back(
      "oauth_signature",
      oauth::generateOAuthSignature(r, http::ParseForm(r).value(), kConsumerSecret, "").value());
  r.body = FormEncode(body);
  EXPECT_CALL(*ds_, Token(kTokenUserID)).WillOnce(Return(std::unexpected(ErrNoResult())));
  EXPECT_EQ(Launch(r).status(), 303);
  EXPECT_TRUE(store_->Find(kSessionID));
}

TEST_F(LTIHandlerTest, RoutesUnderTheLTIPrefix) {
  http::Router root;
  // Routes are registered on a subrouter under "/lti/". Serve returns whether any route matched.
  handler_->RegisterRoutes(root.Subrouter("/lti/"));
  struct Case {
    std::string method, target;
    // launch is served only for POST, while checkOAuth2 is served for GET, POST and DELETE alike.
    // A trailing slash matches neither route.
    bool served;
  } cases[] = {
      {"POST", "/lti/launch", true},      {"GET", "/lti/launch", false},
      {"PUT", "/lti/launch", false},      {"GET", "/lti/checkOAuth2", true},
      {"POST", "/lti/checkOAuth2", true}, {"DELETE", "/lti/checkOAuth2", true},
      {"POST", "/lti/launch/", false},    {"GET", "/lti/checkOAuth2/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http::NewRequest(c.method, c.target);
    ASSERT_TRUE(r);
    r->headers.Add("Content-Type", "application/x-www-form-urlencoded");
    http::BufferedResponse w;
    EXPECT_EQ(root.Serve(*r, w), c.served);
  }
}

TEST(TokenToSession, WritesTheToken) {
  session::MemorySession s;
  const oauth2::Token t{.AccessToken = "at",
                        .TokenType = "Bearer",
                        .RefreshToken = "rt",
                        .Expiry = FromCivilUTC(2024, 5, 6, 7, 8, 7, 250000000)};
  // TokenToSession writes all four token fields into the session record.
  ASSERT_TRUE(session::TokenToSession(s, t));
  ASSERT_TRUE(s.Get()->token);
  EXPECT_EQ(s.Get()->token->AccessToken, "at");
  EXPECT_EQ(s.Get()->token->RefreshToken, "rt");
  EXPECT_EQ(s.Get()->token->TokenType, "Bearer");
  EXPECT_EQ(s.Get()->token->Expiry, t.Expiry);
}

TEST(TokenToSession, UnwritableExpiryLeavesTheSessionAsItWas) {
  session::MemorySession s;
  ASSERT_TRUE(session::TokenToSession(s, {.AccessToken = "at1", .Expiry = FromCivilUTC(2020, 1, 1)}));
  // The expiry is one second past 9999-12-31 23:59:59 and cannot be formatted. The write fails as
  // a whole, and the earlier token stays in place.
  auto st = session::TokenToSession(s, {.AccessToken = "at2",
                                        .TokenType = "bearer",
                                        .Expiry = FromCivilUTC(9999, 12, 31, 23, 59, 59).AddSeconds(1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "could not convert expiry time to string: year 10000 is outside the range 0 to 9999");
  EXPECT_EQ(s.Get()->token->AccessToken, "at1");
  EXPECT_EQ(s.Get()->token->Expiry, FromCivilUTC(2020, 1, 1));
}

// expires_in is 3600, and the client adds it to its own clock to get the expiry.
constexpr char kTokenJSON[] =
    R"({"access_token":"AT-fresh-secret","token_type":"Bearer","refresh_token":"RT-fresh-secret","expires_in":3600,)"
    R"("user":{"id":1234,"name":"Ada"}})";

TEST_F(LTIHandlerTest, ReturnWithCodeStoresTheTokenAndOpensTheApplication) {
  auto s = FilledSession();
  httpclient::Request sent;
  EXPECT_CALL(*doer_, Do(_)).WillOnce([&](const httpclient::Request& req) {
    sent = req;
    return TokenAnswer(200, kTokenJSON);
  });
  Time saved;
  EXPECT_CALL(*ds_, TokenSave(kTokenUserID, "AT-fresh-secret", "RT-fresh-secret", "Bearer", _))
      .WillOnce([&](auto&&, auto&&, auto&&, auto&&, Time expiry) {
        saved = expiry;
        return Status{};
      });
  // Only the first value of a name counts; a malformed pair is passed over.
  auto w = Check(OAuth2Return("code=c-first&bad=%zz&code=c-second&state=" + state_ + "&state=other"));
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("Location"), std::string("/?session=") + kSessionID);
  EXPECT_NE(sent.body.find("code=c-first"), std::string::npos) << sent.body;
  EXPECT_EQ(sent.body.find("c-second"), std::string::npos) << sent.body;

  EXPECT_EQ(testing::SessionValue(*s, "AccessToken"), "AT-fresh-secret");
  EXPECT_EQ(testing::SessionValue(*s, "RefreshToken"), "RT-fresh-secret");
  EXPECT_EQ(testing::SessionValue(*s, "TokenType"), "Bearer");
  EXPECT_FALSE(saved.IsZero());
  // The client's clock is fixed at kNow, so the saved expiry is exactly kNow + 3600.
  EXPECT_EQ(saved, Time::FromUnix(kNow + 3600)) << "expires_in counts from the client's clock";
  EXPECT_EQ(testing::SessionValue(*s, "Expiry"), FormatRFC3339(saved).value());
  // The log records the token type and expiry, never the token itself.
  EXPECT_EQ(log_,
            (std::vector<std::string>{"GET request from 192.0.2.1:1234", "State parameter found.",
                                      "Token received: type Bearer, expiry " + FormatRFC3339(saved).value(),
                                      "Redirecting to application."}));
  secrets_ = {"AT-fresh-secret", "RT-fresh-secret"};
}

TEST_F(LTIHandlerTest, ReturnRefusals) {
  // Exchange says how the mocked token endpoint behaves in a case: not called, answering an error,
  // unreachable, or succeeding.
  enum class Exchange { NotCalled, Fails, Unreachable, Succeeds };
  struct Case {
    const char* what;
    std::string method, query, body;
    bool filled;
    Exchange exchange;
    int status;
    std::string answer;
    std::vector<std::string> log;
  } cases[] = {
      {"user refused",
       "GET",
       "error=access_denied",
       "",
       true,
       Exchange::NotCalled,
       200,
       kRefusedText,
       {"Access denied"}},
      {"refusal wins over a code",
       "GET",
       "error=&code=c1&state=STATE",
       "",
       true,
       Exchange::NotCalled,
       200,
       kRefusedText,
       {"Access denied"}},
      {"no code",
       "GET",
       "state=STATE",
       "",
       true,
       Exchange::NotCalled,
       400,
       "no code parameter found\n",
       {"No code parameter found :/"}},
      {"code in the body is not read",
       "POST",
       "",
       "code=c1&state=STATE",
       true,
       Exchange::NotCalled,
       400,
       "no code parameter found\n",
       {"No code parameter found :/"}},
      {"no state",
       "GET",
       "code=c1",
       "",
       true,
       Exchange::NotCalled,
       400,
       "no state parameter found\n",
       {"No state parameter found :/"}},
      {"unknown state",
       "GET",
       "code=c1&state=0123abcd",
       "",
       false,
       Exchange::NotCalled,
       400,
       "no session found\n",
       {"State parameter found.", "Session 0123abcd lacks key tokenUserID."}},
      {"empty state",
       "GET",
       "code=c1&state=",
       "",
       false,
       Exchange::NotCalled,
       400,
       "no session found\n",
       {"State parameter found.", "Session  lacks key tokenUserID."}},
      {"token endpoint refuses",
       "GET",
       "code=c1&state=STATE",
       "",
       true,
       Exchange::Fails,
       500,
       "failed to exchange oauth2 token\n",
       {"State parameter found."}},
      {"token endpoint unreachable",
       "GET",
       "code=c1&state=STATE",
       "",
       true,
       Exchange::Unreachable,
       500,
       "failed to exchange oauth2 token\n",
       {"State parameter found."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    NewHandler();
    // Cases with filled set get a session and a valid state, which "STATE" in the query is
    // replaced with.
    if (c.filled) FilledSession();
    // The session count before the call, to show that a failed return adds no session.
    const size_t sessions = store_->Size();
    if (c.exchange == Exchange::Fails) {
      // The client may try its second way of presenting its credentials.
      EXPECT_CALL(*doer_, Do(_))
          .Times(::testing::Between(1, 2))
          .WillRepeatedly(Return(TokenAnswer(
              400, R"({"error":"invalid_grant","error_description":"authorization code unknown"})")));
    } else if (c.exchange == Exchange::Unreachable) {
      EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(std::unexpected(Error("could not connect"))));
    }
    const auto withState = [&](std::string text) {
      // Only the first "STATE" in the text is replaced.
      if (auto at = text.find("STATE"); at != std::string::npos) text.replace(at, 5, state_);
      return text;
    };
    http::Request r = OAuth2Return(withState(c.query), c.method);
    if (!c.body.empty()) {
      r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
      r.body = withState(c.body);
    }
    auto w = Check(r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.answer);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    std::vector<std::string> want = {c.method + " request from 192.0.2.1:1234"};
    want.insert(want.end(), c.log.begin(), c.log.end());
    // A failed exchange adds one last log line whose error text is not fixed. It is checked by its
    // prefix and then removed before the exact comparison.
    if (c.exchange == Exchange::Fails || c.exchange == Exchange::Unreachable) {
      ASSERT_EQ(log_.size(), want.size() + 1);
      EXPECT_TRUE(log_.back().starts_with("error exchanging oauth2 token: ")) << log_.back();
      log_.pop_back();
    }
    EXPECT_EQ(log_, want);
    EXPECT_EQ(store_->Size(), sessions) << "a return left a session behind";
    if (auto s = store_->Find(kSessionID)) {
      // No refused return may put an access token into the session.
      EXPECT_EQ(testing::SessionValue(*s, "AccessToken"), "");
    }
    ::testing::Mock::VerifyAndClearExpectations(doer_.get());
  }
}

TEST_F(LTIHandlerTest, ReturnWithEmptyCodeStillExchanges) {
  FilledSession();
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(TokenAnswer(200, kTokenJSON)));
  EXPECT_CALL(*ds_, TokenSave(kTokenUserID, "AT-fresh-secret", _, _, _)).WillOnce(Return(Status{}));
  // An empty code is not treated as missing; it is still sent to the token endpoint.
  EXPECT_EQ(Check(OAuth2Return("code=&state=" + state_)).status(), 303);
  secrets_ = {"AT-fresh-secret", "RT-fresh-secret"};
}

TEST_F(LTIHandlerTest, ReturnWhoseTokenCannotBeSavedLeavesTheSessionWithoutIt) {
  auto s = FilledSession();
  EXPECT_CALL(*doer_, Do(_)).WillOnce(Return(TokenAnswer(200, kTokenJSON)));
  EXPECT_CALL(*ds_, TokenSave(kTokenUserID, _, _, _, _))
      .WillOnce(Return(std::unexpected(Error("failed to save token in database: lock wait timeout"))));
  auto w = Check(OAuth2Return("code=c1&state=" + state_));
  // When saving fails, the session gets no token, which shows the session is written only after a
  // successful save.
  ExpectPlainError(w, 500, "error saving permission");
  EXPECT_EQ(log_.back(), "Error persisting token: failed to save token in database: lock wait timeout");
  EXPECT_EQ(testing::SessionValue(*s, "AccessToken"), "");
  secrets_ = {"AT-fresh-secret", "RT-fresh-secret"};
}

}  // namespace
}  // namespace modulon

namespace modulon {
namespace {

TEST(AuthStatesTest, AStateNamesItsSessionOnceAndForTenMinutes) {
  auto clock = std::make_shared<ManualClock>(FromCivilUTC(2024, 2, 29, 23, 55));
  // AuthStates takes its time from the injected clock, so lifetimes can be stepped exactly.
  lti::AuthStates states(clock);
  const std::string a = states.Issue("session-a");
  const std::string b = states.Issue("session-b");
  // A state is 32 lower-case hex characters, and two issues give different values.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  EXPECT_EQ(states.Take("unknown"), std::nullopt);
  EXPECT_EQ(states.Take(a), "session-a");
  EXPECT_EQ(states.Take(a), std::nullopt) << "a state is used once";

  // Advancing by exactly kLifetime is already enough to expire b.
  clock->Advance(lti::AuthStates::kLifetime);
  EXPECT_EQ(states.Take(b), std::nullopt) << "a state ten minutes old has expired";

  // Expired states leave the table when later ones are issued.
  for (int i = 0; i < 5; ++i) states.Issue("old");
  clock->Advance(lti::AuthStates::kLifetime);
  states.Issue("new");
  EXPECT_EQ(states.Size(), 1u);
}

}  // namespace
}  // namespace modulon
