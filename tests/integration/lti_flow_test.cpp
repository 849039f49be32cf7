// The launch and the OAuth2 return over the real MariaDB and the fake Canvas's
// token endpoint on loopback, through the "/lti/" router as start-up mounts it.
#include <gtest/gtest.h>

#include <mutex>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/log.h"
#include "datastore/mysql.h"
#include "fakecanvas/fake_canvas.h"
#include "http/form.h"
#include "http/response.h"
#include "http/router.h"
#include "httpclient/httpclient.h"
#include "logcapture/log_capture.h"
#include "lti/handler.h"
#include "mariadb/fixture.h"
#include "mocks/session_values.h"
#include "oauthsign/launch.h"

namespace modulon {
namespace {

// A fixed Unix time serves as both the manual clock and the launch signature timestamp, so
// timestamp checks pass and token expiry is predictable.
constexpr int64_t kNow = 1700000000;
constexpr char kConsumerKey[] = "consumer-key";
constexpr char kConsumerSecret[] = "consumer-secret-Zx81";
// The same redirect URL is registered with the fake and put into the OAuth2 config. The
// authorization URL's redirect_uri must equal it.
constexpr char kRedirect[] = "https://modulon.example.org/lti/checkOAuth2";
// md5 of "abcd:canvas.example.edu:u-535fa", and of the same with ":4711" and ":4712".
constexpr char kTokenUserID[] = "9bcf8ef510dcfae62a18cc107dbab637";
constexpr char kSession4711[] = "633d2053356c8617080045bcc8a5799e";
constexpr char kSession4712[] = "ed3ca00bf5a5d9746e9b9698f31d2c52";

// Only the course varies. The same user launching in 4711 and 4712 therefore yields two different
// sessions.
testing::FormParams Launch(const std::string& course) {
  return {
      {"lti_message_type", "basic-lti-launch-request"},
      {"lti_version", "LTI-1p0"},
      {"custom_canvas_user_id", "1234"},
      {"custom_canvas_course_id", course},
      {"custom_canvas_api_domain", "canvas.example.edu"},
      {"user_id", "u-535fa"},
      {"roles", "Learner"},
      {"context_label", "DA2005"},
      {"context_title", "Programmering"},
  };
}

class LTIFlowTest : public ::testing::Test {
 protected:
  // Each test gets its own freshly created database. The OAuth2 client and the handler each get a
  // separate httpclient::Client, and all time-dependent parts share clock_.
  void SetUp() override {
    db_name_ = testing::TestDatabaseName("lti");
    auto db = datastore::Open(testing::FreshDatabase(db_name_), std::nullopt);
    ASSERT_TRUE(db) << db.error().message;
    // Open hands back sole ownership; it is moved into a shared_ptr because the handler and the
    // test both use the store.
    db_ = std::shared_ptr<datastore::MySQL>(std::move(*db));

    canvas_.SetRedirectURL(kRedirect);
    oauth2::Config conf{"client-id",         "client-secret", canvas_.auth_url(),
                        canvas_.token_url(), kRedirect,       oauth2::CanvasScopes()};
    client_ = std::make_shared<oauth2::Client>(conf, std::make_shared<httpclient::Client>(), clock_);
    handler_ = std::make_unique<lti::Handler>(store_, kConsumerKey, kConsumerSecret, "abcd", client_, db_,
                                              canvas_.base_url(), std::make_shared<httpclient::Client>(),
                                              std::make_shared<oauth::NonceStore>(clock_),
                                              std::make_shared<lti::AuthStates>(clock_));
    // Routes are registered under the "/lti/" subrouter of root_, so Serve goes through the same
    // prefix routing as at start-up.
    handler_->RegisterRoutes(root_.Subrouter("/lti/"));
  }

  // After every test, the captured log must contain none of these values: the consumer secret, the
  // client secret, both session ids, the Basic credential of the client, and any token stored in a
  // session.
  void TearDown() override {
    const std::string log = log_.Text();
    std::vector<std::string> secrets = {kConsumerSecret, "client-secret", kSession4711, kSession4712,
                                        crypto::Base64Encode("client-id:client-secret")};
    for (const auto& key : {kSession4711, kSession4712}) {
      if (auto s = store_->Find(key)) {
        // Only non-empty values are added. find("") returns 0, so an empty entry would always fail
        // the check.
        for (auto k : {"AccessToken", "RefreshToken"}) {
          if (!testing::SessionValue(*s, k).empty()) secrets.push_back(testing::SessionValue(*s, k));
        }
      }
    }
    for (const auto& s : secrets)
      EXPECT_EQ(log.find(s), std::string::npos) << "secret " << s << " in log:\n" << log;
  }

  http::BufferedResponse Serve(http::Request r) {
    http::BufferedResponse w;
    // Serve returns false when no route matches. The failure is recorded, but the response is
    // still returned so the test can go on.
    EXPECT_TRUE(root_.Serve(r, w)) << r.method << " " << r.target << " not routed";
    return w;
  }
  http::BufferedResponse LaunchIn(const std::string& course, const std::string& nonce) {
    return Serve(testing::SignedLaunchRequest(Launch(course), kConsumerKey, kConsumerSecret, nonce, kNow));
  }
  // The state of a launch's redirect to the authorization page.
  static std::string StateOf(const http::BufferedResponse& w) {
    const std::string location(w.headers().Get("Location"));
    // Everything after the first '?' is parsed. With no '?', find gives npos and npos + 1 wraps to
    // 0, so the whole Location is parsed.
    auto query = http::ParseQuery(location.substr(location.find('?') + 1));
    EXPECT_TRUE(query) << location;
    // An unparsable query gives an empty state, which makes the later return fail visibly rather
    // than crash.
    return query ? std::string(query->Get("state")) : std::string();
  }
  http::BufferedResponse ReturnFromCanvas(const std::string& query) {
    // Canvas returns by a plain GET with code and state in the query. The host is set both on the
    // request field and as a Host header.
    auto r = http::NewRequest("GET", "/lti/checkOAuth2?" + query);
    EXPECT_TRUE(r);
    r->host = "modulon.example.org";
    r->headers.Add("Host", r->host);
    return Serve(*r);
  }

  // Declared first, so the capture is constructed before everything that can log.
  testing::LogCapture log_;
  std::string db_name_;
  testing::FakeCanvas canvas_;
  std::shared_ptr<datastore::MySQL> db_;
  // One clock for the handler, its stores and the OAuth2 client.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Time::FromUnix(kNow));
  std::shared_ptr<session::MemorySessionStore> store_ = std::make_shared<session::MemorySessionStore>(clock_);
  std::shared_ptr<oauth2::Client> client_;
  std::unique_ptr<lti::Handler> handler_;
  http::Router root_;
};

TEST_F(LTIFlowTest, FirstLaunchAuthorizesAndLaterLaunchesGoStraightToTheApplication) {
  // No stored token: off to Canvas's authorization page with a state of its own.
  auto w = LaunchIn("4711", "n1");
  // 303 sends the browser on with a GET to Location.
  ASSERT_EQ(w.status(), 303);
  const std::string location(w.headers().Get("Location"));
  ASSERT_TRUE(location.starts_with(canvas_.auth_url() + "?")) << location;
  EXPECT_EQ(location.find(kSession4711), std::string::npos) << "the session identifier reached Canvas";
  auto query = http::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(query);
  const std::string state(query->Get("state"));
  // The state must be exactly 32 lower-case hex characters.
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  EXPECT_EQ(query->Get("response_type"), "code");
  EXPECT_EQ(query->Get("client_id"), "client-id");
  EXPECT_EQ(query->Get("redirect_uri"), kRedirect);
  EXPECT_EQ(query->Get("access_type"), "offline");

  // Canvas returns with a code: exchanged, stored, and the session filled.
  w = ReturnFromCanvas("code=" + canvas_.IssueCode(1234) + "&state=" + state);
  ASSERT_EQ(w.status(), 303) << w.body();
  EXPECT_EQ(w.headers().Get("Location"), std::string("/?session=") + kSession4711);
  auto s = store_->Find(kSession4711);
  ASSERT_TRUE(s);
  EXPECT_FALSE(testing::SessionValue(*s, "AccessToken").empty());
  EXPECT_EQ(testing::SessionValue(*s, "TokenType"), "Bearer");
  EXPECT_TRUE(ParseRFC3339(testing::SessionValue(*s, "Expiry"))) << testing::SessionValue(*s, "Expiry");
  // The expected expiry is kNow + 3600, i.e. 1700003600 as RFC 3339. It is counted from the manual
  // clock, not wall time.
  EXPECT_EQ(testing::SessionValue(*s, "Expiry"), FormatRFC3339(Time::FromUnix(kNow + 3600)).value())
      << "the token's lifetime counts from the clock";
  // Exactly one tokens row, keyed by kTokenUserID, holding the same access and refresh token as
  // the session.
  auto rows = testing::QuerySQL(db_name_, "SELECT userid, access, refresh, tokentype FROM tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], kTokenUserID);
  EXPECT_EQ(rows[0][1], testing::SessionValue(*s, "AccessToken"));
  EXPECT_EQ(rows[0][2], testing::SessionValue(*s, "RefreshToken"));
  EXPECT_EQ(rows[0][3], "Bearer");

  // The same user in another course finds the stored token at once.
  w = LaunchIn("4712", "n2");
  ASSERT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("Location"), std::string("/?session=") + kSession4712);
  auto other = store_->Find(kSession4712);
  ASSERT_TRUE(other);
  EXPECT_EQ(testing::SessionValue(*other, "AccessToken"), testing::SessionValue(*s, "AccessToken"));
  EXPECT_EQ(testing::SessionValue(*other, "courseID"), "4712");
  // Only one token POST in total: the second launch reused the stored token without a new
  // exchange.
  EXPECT_EQ(canvas_.Requests("POST", "/login/oauth2/token").size(), 1u);
}

// The whole road with the launch of the independent signer (sign_launch.py).
TEST_F(LTIFlowTest, IndependentlySignedLaunchReachesTheApplication) {
  // md5 of "abcd:canvas.example.edu:535fa30d7e25dd8a49f1536779734ec8286108d1:4711"
  const std::string sessionID = "3f3a29f0cb3a96a891d925c578a43114";
  // Only the fixture named "basic" is used. The loop returns after it, and FAIL is reached only if
  // no such fixture exists.
  for (const auto& f : testing::LoadSignedLaunchFixtures()) {
    if (f.name != "basic") continue;
    // The handler uses the fixture's key and secret, and a nonce store whose clock sits at the
    // fixture's timestamp, so the signature's time checks pass.
    lti::Handler handler(
        store_, f.consumerKey, f.consumerSecret, "abcd", client_, db_, canvas_.base_url(),
        std::make_shared<httpclient::Client>(),
        std::make_shared<oauth::NonceStore>(std::make_shared<ManualClock>(Time::FromUnix(f.timestamp))));
    http::Router root;
    handler.RegisterRoutes(root.Subrouter("/lti/"));
    http::Request launch = f.request;
    http::BufferedResponse w;
    ASSERT_TRUE(root.Serve(launch, w));
    ASSERT_EQ(w.status(), 303) << w.body() << log_.Text();
    const std::string state = StateOf(w);
    // The redirect must be exactly the URL the shared OAuth2 client builds for that state.
    EXPECT_EQ(w.headers().Get("Location"), client_->AuthCodeURL(state));

    // The fixture's custom_canvas_user_id.
    auto r = http::NewRequest("GET", "/lti/checkOAuth2?code=" + canvas_.IssueCode(1234) + "&state=" + state);
    ASSERT_TRUE(r);
    http::BufferedResponse back;
    ASSERT_TRUE(root.Serve(*r, back));
    EXPECT_EQ(back.status(), 303) << back.body();
    EXPECT_EQ(back.headers().Get("Location"), "/?session=" + sessionID);
    // The session id may appear in the redirect but never in the log.
    EXPECT_EQ(log_.Text().find(sessionID), std::string::npos) << log_.Text();
    return;
  }
  FAIL() << "signed launch basic not found";
}

TEST_F(LTIFlowTest, StatesAndCodesAreUsedOnce) {
  const std::string state = StateOf(LaunchIn("4711", "n1"));
  const std::string code = canvas_.IssueCode(1234);
  ASSERT_EQ(ReturnFromCanvas("code=" + code + "&state=" + state).status(), 303);

  // The same return again: its state is used up.
  auto w = ReturnFromCanvas("code=" + canvas_.IssueCode(1234) + "&state=" + state);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "no session found\n");

  // A fresh state with the used code: Canvas refuses the code.
  testing::ExecSQL(db_name_, "DELETE FROM tokens");
  // A new state paired with the already-exchanged code: the fake refuses it, and the handler
  // answers 500.
  w = ReturnFromCanvas("code=" + code + "&state=" + StateOf(LaunchIn("4711", "n2")));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "failed to exchange oauth2 token\n");
  EXPECT_NE(log_.Text().find("error exchanging oauth2 token: "), std::string::npos) << log_.Text();
}

// Anyone who can launch can hand their authorization address to someone else;
// the permission counts only when it comes from the launching user.
TEST_F(LTIFlowTest, PermissionOfAnotherCanvasUserIsRefused) {
  // The code is issued for user 999 while the launch is by 1234. Each iteration takes a different
  // route to the owner: the token answer names the user, or the handler asks users/self.
  for (bool answerNamesUser : {true, false}) {
    SCOPED_TRACE(answerNamesUser ? "user in the token answer" : "user asked of Canvas");
    canvas_.SetTokenAnswerUser(answerNamesUser);
    // Distinct nonces per launch, since both iterations launch in the same course.
    const std::string state = StateOf(LaunchIn("4711", answerNamesUser ? "m1" : "m2"));
    auto w = ReturnFromCanvas("code=" + canvas_.IssueCode(999) + "&state=" + state);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "the permission was given by another Canvas user than the one who opened modulon\n");
    EXPECT_NE(log_.Text().find("Canvas permission given by user 999 for a launch by user 1234: refused"),
              std::string::npos)
        << log_.Text();
    // A refused permission leaves neither a stored token nor an access token in the session.
    EXPECT_TRUE(testing::QuerySQL(db_name_, "SELECT userid FROM tokens").empty());
    EXPECT_EQ(testing::SessionValue(*store_->Find(kSession4711), "AccessToken"), "");
    // users/self is asked only when the token answer does not name the user.
    EXPECT_EQ(canvas_.Requests("GET", "/api/v1/users/self").size(), answerNamesUser ? 0u : 1u);
    // Recorded requests are cleared so the second iteration counts users/self from zero.
    canvas_.ClearRequests();
  }
  // Without a user in the answer, the right user's permission passes through users/self.
  const std::string state = StateOf(LaunchIn("4711", "m3"));
  EXPECT_EQ(ReturnFromCanvas("code=" + canvas_.IssueCode(1234) + "&state=" + state).status(), 303);
}

// users/self is a REST call under the user's request budget: a throttled
// answer is asked again instead of failing the authorization.
TEST_F(LTIFlowTest, ThrottledOwnerCheckIsRetried) {
  canvas_.SetTokenAnswerUser(false);
  // One scripted 429 with Retry-After 0, so the retry can follow without waiting.
  canvas_.Script("GET", "/api/v1/users/self", testing::Answer(429, "", {{"Retry-After", "0"}}));
  const std::string state = StateOf(LaunchIn("4711", "t1"));
  EXPECT_EQ(ReturnFromCanvas("code=" + canvas_.IssueCode(1234) + "&state=" + state).status(), 303);
  // Two calls: the throttled one and its retry.
  EXPECT_EQ(canvas_.Requests("GET", "/api/v1/users/self").size(), 2u);
  // The token endpoint was asked once: the exchange is not retried.
  EXPECT_EQ(canvas_.Requests("POST", "/login/oauth2/token").size(), 1u);
  // The log line names the method, the URL, the status and that this is the first of two retries.
  EXPECT_NE(
      log_.Text().find("Canvas throttled GET " + canvas_.base_url() + "/users/self (429): retry 1 of 2"),
      std::string::npos)
      << log_.Text();
}

TEST_F(LTIFlowTest, UnknownStateLeavesNoSessionBehind) {
  // An all-f state that was never issued.
  auto w = ReturnFromCanvas("code=" + canvas_.IssueCode() + "&state=ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "no session found\n");
  // The handler creates no session for an unknown state, and it never contacts the token endpoint.
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(canvas_.Requests("POST", "/login/oauth2/token").empty());
  EXPECT_TRUE(testing::QuerySQL(db_name_, "SELECT userid FROM tokens").empty());
}

TEST_F(LTIFlowTest, LaunchWhenTheTokenCannotBeRead) {
  // With the table gone, looking up the token during the launch fails.
  testing::ExecSQL(db_name_, "DROP TABLE tokens");
  auto w = LaunchIn("4711", "n1");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not load token\n");
  EXPECT_NE(log_.Text().find("could not load token from datastore: failed to fetch token: "),
            std::string::npos)
      << log_.Text();
}

// The table is dropped after the launch but before the return. The exchange still succeeds, but
// saving the token fails.
TEST_F(LTIFlowTest, ReturnWhenTheTokenCannotBeSaved) {
  const std::string state = StateOf(LaunchIn("4711", "n1"));
  testing::ExecSQL(db_name_, "DROP TABLE tokens");
  auto w = ReturnFromCanvas("code=" + canvas_.IssueCode(1234) + "&state=" + state);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "error saving permission\n");
  EXPECT_NE(log_.Text().find("Error persisting token: failed to save token in database: "), std::string::npos)
      << log_.Text();
  // The session from the launch exists but holds no access token: nothing is put in the session
  // when saving fails.
  EXPECT_EQ(testing::SessionValue(*store_->Find(kSession4711), "AccessToken"), "");
}

}  // namespace
}  // namespace modulon
