// The OAuth2 client against the fake Canvas token endpoint.
#include "oauth2/oauth2.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "fakecanvas/fake_canvas.h"
#include "httpclient/httpclient.h"

namespace modulon::oauth2 {
namespace {

using testing::Answer;
using testing::FakeCanvas;

// This is the path where the fake serves its token endpoint. The tests count POSTs to it to see
// how many attempts a client made.
constexpr const char* kTokenPath = "/login/oauth2/token";

// The client ID, the secret and the redirect URL are fixed. The auth and token URLs come from the
// fake, so every client built here talks to it.
Config ConfigFor(const FakeCanvas& canvas) {
  return Config{"client-id",
                "client-secret",
                canvas.auth_url(),
                canvas.token_url(),
                "https://tool.example/lti/checkOAuth2",
                CanvasScopes()};
}

// The clock of the tests' clients stands here unless a test moves it.
const Time kNow = FromCivilUTC(2024, 4, 15, 10, 20, 30, 123456789);
// Each call makes a new ManualClock at kNow, so tests never share time. The clock moves only
// through Advance.
std::shared_ptr<ManualClock> StoppedClock() { return std::make_shared<ManualClock>(kNow); }

// The default clock is a stopped one, so expiries can be compared exactly with kNow plus a number
// of seconds.
std::shared_ptr<Client> MakeClient(const FakeCanvas& canvas,
                                   std::shared_ptr<const Clock> clock = StoppedClock()) {
  return std::make_shared<Client>(ConfigFor(canvas), std::make_shared<httpclient::Client>(),
                                  std::move(clock));
}

// Returns the first value for name. "<absent>" lets a test tell a missing field apart from an
// empty one.
std::string Field(const std::vector<std::pair<std::string, std::string>>& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Expiry lies `secs` seconds after the time of the client's clock.
void ExpectExpiryIn(const Token& t, int64_t secs) { EXPECT_EQ(t.Expiry, kNow.AddSeconds(secs)); }

// In the expected query, parameters are sorted by name. '&' in the client ID becomes %26 while '~'
// stays. The scopes are joined by spaces written as '+', and ':', '|' and '/' become %3A, %7C and
// %2F.
TEST(OAuth2AuthCodeURL, CarriesEveryParameterFormEncoded) {
  Config conf{"17~x&y",
              "secret",
              "https://canvas.example/login/oauth2/auth",
              "https://canvas.example/login/oauth2/token",
              "https://tool.example/lti/checkOAuth2",
              CanvasScopes()};
  const std::string query =
      "access_type=offline&client_id=17~x%26y&redirect_uri=https%3A%2F%2Ftool.example%2Flti%2FcheckOAuth2"
      "&response_type=code&scope=%2Fauth%2Fuserinfo+url%3AGET%7C%2Fapi%2Fv1%2Fcalendar_events"
      "+url%3AGET%7C%2Fapi%2Fv1%2Fcourses%2F%3Acourse_id%2Fmodules"
      "+url%3AGET%7C%2Fapi%2Fv1%2Fcourses%2F%3Acourse_id%2Fmodules%2F%3Amodule_id%2Fitems"
      "+url%3APOST%7C%2Fapi%2Fv1%2Fcalendar_events&state=0123abcd";
  // No HTTP client is needed, because AuthCodeURL only builds a string.
  Client c(conf, nullptr);
  EXPECT_EQ(c.AuthCodeURL("0123abcd"), conf.AuthURL + "?" + query);

  // When AuthURL already has a query, the parameters follow it after '&' instead of '?'.
  conf.AuthURL += "?tenant=a";
  Client q(conf, nullptr);
  EXPECT_EQ(q.AuthCodeURL("0123abcd"), conf.AuthURL + "&" + query);
}

TEST(OAuth2AuthCodeURL, ScopesAreTheFiveCanvasScopesInOrder) {
  EXPECT_EQ(CanvasScopes(),
            (std::vector<std::string>{"/auth/userinfo", "url:GET|/api/v1/calendar_events",
                                      "url:GET|/api/v1/courses/:course_id/modules",
                                      "url:GET|/api/v1/courses/:course_id/modules/:module_id/items",
                                      "url:POST|/api/v1/calendar_events"}));
}

TEST(OAuth2Exchange, SendsTheCodeWithBasicCredentialsAndReadsTheToken) {
  FakeCanvas canvas;
  // The ID and the secret hold ':', a space, '/' and '&', so the Basic header shows form escaping
  // before Base64. For example, "id:with space" becomes "id%3Awith+space".
  canvas.SetClient("id:with space", "sec/ret&");
  canvas.SetRedirectURL("https://tool.example/lti/checkOAuth2");
  Config conf = ConfigFor(canvas);
  conf.ClientID = "id:with space";
  conf.ClientSecret = "sec/ret&";
  Client c(conf, std::make_shared<httpclient::Client>(), StoppedClock());

  const std::string code = canvas.IssueCode();
  auto tok = c.Exchange(code);
  ASSERT_TRUE(tok) << tok.error().message;
  EXPECT_TRUE(tok->AccessToken.starts_with("access-"));
  EXPECT_TRUE(tok->RefreshToken.starts_with("refresh-"));
  EXPECT_EQ(tok->TokenType, "Bearer");
  ExpectExpiryIn(*tok, 3600);

  auto seen = canvas.Requests("POST", kTokenPath);
  // A single POST means the fake accepted Basic credentials on the first try.
  ASSERT_EQ(seen.size(), 1u);
  // Each part is form-escaped before it goes into the Basic credentials.
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + crypto::Base64Encode("id%3Awith+space:sec%2Fret%26"));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const auto form = seen[0].FormFields();
  EXPECT_EQ(Field(form, "grant_type"), "authorization_code");
  EXPECT_EQ(Field(form, "code"), code);
  EXPECT_EQ(Field(form, "redirect_uri"), "https://tool.example/lti/checkOAuth2");
  // With Basic credentials, the secret does not also appear in the form.
  EXPECT_EQ(Field(form, "client_secret"), "<absent>");

  // Basic worked, so the refresh goes the same way at once.
  auto again = c.Refresh(tok->RefreshToken);
  ASSERT_TRUE(again) << again.error().message;
  seen = canvas.Requests("POST", kTokenPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].Header("Authorization").starts_with("Basic "));
}

TEST(OAuth2Exchange, FallsBackToFormCredentialsAndRemembersThat) {
  FakeCanvas canvas;
  // The fake refuses the first POST, which carries Basic credentials. The retry carries client_id
  // and client_secret in the form and has no Authorization header. The refresh then goes straight
  // to form credentials, so three POSTs are made in all.
  canvas.RefuseBasicAuth(true);
  auto c = MakeClient(canvas);
  auto tok = c->Exchange(canvas.IssueCode());
  ASSERT_TRUE(tok) << tok.error().message;

  auto seen = canvas.Requests("POST", kTokenPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Header("Authorization").starts_with("Basic "));
  EXPECT_EQ(seen[1].Header("Authorization"), "");
  EXPECT_EQ(Field(seen[1].FormFields(), "client_id"), "client-id");
  EXPECT_EQ(Field(seen[1].FormFields(), "client_secret"), "client-secret");

  auto refreshed = c->Refresh(tok->RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  seen = canvas.Requests("POST", kTokenPath);
  ASSERT_EQ(seen.size(), 3u);  // no second probe
  EXPECT_EQ(seen[2].Header("Authorization"), "");
  EXPECT_EQ(Field(seen[2].FormFields(), "client_id"), "client-id");
}

// The code, the refresh token and the client secret go to the token endpoint
// itself and nowhere else.
TEST(OAuth2Exchange, ATokenEndpointRedirectIsNotFollowed) {
  FakeCanvas canvas, elsewhere;
  // The 307 points at a second fake. The exchange must fail with a message naming 307, and the
  // second fake must see no request at all.
  canvas.Script("POST", kTokenPath, Answer(307, "", {{"Location", elsewhere.token_url()}}));
  Client c(ConfigFor(canvas), std::make_shared<httpclient::Client>());
  auto tok = c.Exchange(canvas.IssueCode());
  ASSERT_FALSE(tok);
  EXPECT_NE(tok.error().message.find("307"), std::string::npos) << tok.error().message;
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(OAuth2Answers, TheTokenAnswerNamesItsUser) {
  FakeCanvas canvas;
  Client c(ConfigFor(canvas), std::make_shared<httpclient::Client>());
  // IssueCode(4242) ties the code to user 4242, which the token answer carries into UserID. After
  // SetTokenAnswerUser(false), the answer omits it and UserID is empty.
  auto tok = c.Exchange(canvas.IssueCode(4242));
  ASSERT_TRUE(tok) << tok.error().message;
  EXPECT_EQ(tok->UserID, 4242);
  canvas.SetTokenAnswerUser(false);
  tok = c.Exchange(canvas.IssueCode(4242));
  ASSERT_TRUE(tok) << tok.error().message;
  EXPECT_EQ(tok->UserID, std::nullopt);
}

TEST(OAuth2Refresh, AnAnswerWithoutRefreshTokenKeepsTheOldOne) {
  FakeCanvas canvas;
  // The first refresh gets the fake's default answer, and the test expects the old refresh token
  // to be kept from it. The scripted second answer names a new token, which replaces it.
  canvas.AddRefreshToken("refresh-old");
  auto c = MakeClient(canvas);
  auto tok = c->Refresh("refresh-old");
  ASSERT_TRUE(tok) << tok.error().message;
  EXPECT_EQ(tok->RefreshToken, "refresh-old");
  EXPECT_EQ(Field(canvas.Requests("POST", kTokenPath).at(0).FormFields(), "refresh_token"), "refresh-old");

  canvas.Script("POST", kTokenPath,
                Answer(200, R"({"access_token":"a2","refresh_token":"refresh-new"})",
                       {{"Content-Type", "application/json"}}));
  auto rotated = c->Refresh("refresh-old");
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_EQ(rotated->RefreshToken, "refresh-new");
}

// An expires_in of 0 here stands for the zero expiry. For example, "60" as JSON text is read as 60
// s, and 99999999999 is capped at 2147483647. Form values are percent-decoded with '+' as a space
// ("a%2Bb" gives "a+b", "r+s" gives "r s"). text/plain is read as a form and a missing content
// type as JSON. An unreadable form lifetime gives the zero expiry, while the same text in JSON is
// an error in the next test.
TEST(OAuth2Answers, JSONAndFormEncodingAndEveryFormOfLifetime) {
  struct Case {
    std::string name, content_type, body;
    std::string access, type, refresh;
    int64_t expires_in;  // 0: the zero expiry
  };
  const std::vector<Case> cases = {
      {"json number", "application/json",
       R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expires_in":3600})", "a", "Bearer",
       "r", 3600},
      {"json numeric text", "application/json; charset=utf-8", R"({"access_token":"a","expires_in":"60"})",
       "a", "", "", 60},
      {"json without lifetime", "application/json", R"({"access_token":"a","token_type":"bearer"})", "a",
       "bearer", "", 0},
      {"json null lifetime", "application/json", R"({"access_token":"a","expires_in":null})", "a", "", "", 0},
      {"json zero lifetime", "application/json", R"({"access_token":"a","expires_in":0})", "a", "", "", 0},
      {"json huge lifetime", "application/json", R"({"access_token":"a","expires_in":99999999999})", "a", "",
       "", 2147483647},
      {"no content type is json", "", R"({"access_token":"a","expires_in":5,"extra":{"x":[1]}})", "a", "", "",
       5},
      {"form", "application/x-www-form-urlencoded",
       "access_token=a%2Bb&token_type=bearer&refresh_token=r+s&expires_in=120", "a+b", "bearer", "r s", 120},
      {"text plain form", "text/plain; charset=utf-8", "access_token=a&expires_in=30", "a", "", "", 30},
      {"form without lifetime", "application/x-www-form-urlencoded", "access_token=a", "a", "", "", 0},
      {"form unreadable lifetime", "application/x-www-form-urlencoded", "access_token=a&expires_in=soon", "a",
       "", "", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCanvas canvas;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.content_type.empty()) headers.emplace_back("Content-Type", tc.content_type);
    // Each case gets a new fake and client, so one case's script never answers another case.
    canvas.Script("POST", kTokenPath, Answer(200, tc.body, headers));
    auto c = MakeClient(canvas);
    auto tok = c->Exchange("code");
    ASSERT_TRUE(tok) << tok.error().message;
    EXPECT_EQ(tok->AccessToken, tc.access);
    EXPECT_EQ(tok->TokenType, tc.type);
    EXPECT_EQ(tok->RefreshToken, tc.refresh);
    if (tc.expires_in == 0) {
      EXPECT_TRUE(tok->Expiry.IsZero());
    } else {
      ExpectExpiryIn(*tok, tc.expires_in);
    }
  }
}

// Only refused refreshes with status 400 or 401 give InvalidGrant, and invalid_client stays Other.
// A refused code exchange is also Other. A 400 or 401 makes the client try again with form
// credentials, so those cases make 2 attempts and the others make 1. A refusal reads oauth2:
// "error" "description"; a non-JSON 500 gives the status line and the body.
TEST(OAuth2Errors, RefusalsAndUnusableAnswers) {
  struct Case {
    std::string name;
    bool refresh;  // otherwise an exchange
    int status;
    std::string content_type, body;
    std::string message;  // whole message, or its beginning when prefix
    bool prefix;
    ErrorKind kind;
    size_t attempts;  // a 400/401 makes a new client try form credentials too
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"refused refresh", true, 400, json,
       R"({"error":"invalid_grant","error_description":"refresh token not found"})",
       R"(oauth2: "invalid_grant" "refresh token not found")", false, ErrorKind::InvalidGrant, 2},
      {"refused refresh 401", true, 401, json,
       R"({"error":"invalid_request","error_description":"refresh_token not found"})",
       R"(oauth2: "invalid_request" "refresh_token not found")", false, ErrorKind::InvalidGrant, 2},
      {"refused without description", true, 400, json, R"({"error":"invalid_grant"})",
       R"(oauth2: "invalid_grant")", false, ErrorKind::InvalidGrant, 2},
      {"form refusal", true, 400, "application/x-www-form-urlencoded",
       "error=invalid_grant&error_description=gone+away", R"(oauth2: "invalid_grant" "gone away")", false,
       ErrorKind::InvalidGrant, 2},
      {"refused client", true, 401, json,
       R"({"error":"invalid_client","error_description":"unknown client"})",
       R"(oauth2: "invalid_client" "unknown client")", false, ErrorKind::Other, 2},
      {"refused code", false, 400, json, R"({"error":"invalid_grant"})", R"(oauth2: "invalid_grant")", false,
       ErrorKind::Other, 2},
      {"server error", true, 500, "text/html", "<h1>boom</h1>",
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <h1>boom</h1>", false,
       ErrorKind::Other, 1},
      {"unavailable", true, 503, json, R"({"error":"temporarily_unavailable"})",
       R"(oauth2: "temporarily_unavailable")", false, ErrorKind::Other, 1},
      {"missing access token", false, 200, json, R"({"token_type":"Bearer","expires_in":3600})",
       "oauth2: server response missing access_token", false, ErrorKind::Other, 1},
      {"empty form", false, 200, "text/plain", "", "oauth2: server response missing access_token", false,
       ErrorKind::Other, 1},
      {"broken json", false, 200, json, R"({"access_token":)", "oauth2: cannot parse token response: ", true,
       ErrorKind::Other, 1},
      {"wrong member type", false, 200, json, R"({"access_token":17})",
       "oauth2: cannot parse token response: ", true, ErrorKind::Other, 1},
      {"lifetime text no number", false, 200, json, R"({"access_token":"a","expires_in":"soon"})",
       "oauth2: cannot parse token response: ", true, ErrorKind::Other, 1},
      {"fractional lifetime", false, 200, json, R"({"access_token":"a","expires_in":1.5})",
       "oauth2: cannot parse token response: ", true, ErrorKind::Other, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCanvas canvas;
    // Two answers are scripted, one for each attempt that a 400 or 401 can cause.
    for (int i = 0; i < 2; ++i)
      canvas.Script("POST", kTokenPath, Answer(tc.status, tc.body, {{"Content-Type", tc.content_type}}));
    auto c = MakeClient(canvas);
    auto tok = tc.refresh ? c->Refresh("refresh-1") : c->Exchange("code-1");
    ASSERT_FALSE(tok);
    if (tc.prefix) {
      EXPECT_TRUE(tok.error().message.starts_with(tc.message)) << tok.error().message;
    } else {
      EXPECT_EQ(tok.error().message, tc.message);
    }
    EXPECT_EQ(tok.error().kind, tc.kind);
    EXPECT_EQ(canvas.Requests("POST", kTokenPath).size(), tc.attempts);
  }
}

TEST(OAuth2Errors, UnreachableEndpointIsANetworkError) {
  std::string url;
  {
    // The fake is destroyed at the end of the block, so url names an endpoint that no longer
    // listens.
    FakeCanvas gone;
    url = gone.token_url();
  }
  // The auth URL, the redirect URL and the scopes are empty, since a refresh uses only the ID, the
  // secret and the token URL.
  Config conf{"id", "secret", "", url, "", {}};
  Client c(conf, std::make_shared<httpclient::Client>());
  auto tok = c.Refresh("r");
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().message.starts_with("Post \"" + url + "\": ")) << tok.error().message;
  EXPECT_EQ(tok.error().kind, ErrorKind::Other);
}

TEST(RefreshingTokenSource, RefreshesOnlyAnExpiredTokenAndKeepsTheResult) {
  FakeCanvas canvas;
  canvas.AddRefreshToken("refresh-1");
  auto c = MakeClient(canvas);

  // Valid: handed out as it is.
  RefreshingTokenSource fresh(c, Token{"a0", "Bearer", "refresh-1", kNow.AddSeconds(60)});
  auto t = fresh.GetToken();
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->AccessToken, "a0");
  EXPECT_TRUE(canvas.Requests().empty());

  // Expiring within the margin: one refresh, then the new token is kept.
  RefreshingTokenSource expiring(c, Token{"a0", "Bearer", "refresh-1", kNow.AddSeconds(5)});
  auto r1 = expiring.GetToken();
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_NE((*r1)->AccessToken, "a0");
  EXPECT_EQ((*r1)->RefreshToken, "refresh-1");
  auto r2 = expiring.GetToken();
  ASSERT_TRUE(r2);
  // Both calls give the same shared pointer, so the refreshed token is cached and not fetched
  // again.
  EXPECT_EQ(*r2, *r1);
  EXPECT_EQ(canvas.Requests("POST", kTokenPath).size(), 1u);
}

TEST(RefreshingTokenSource, ReadsTheTimeFromItsClientsClock) {
  FakeCanvas canvas;
  canvas.AddRefreshToken("refresh-1");
  auto clock = StoppedClock();
  RefreshingTokenSource src(MakeClient(canvas, clock),
                            Token{"a0", "Bearer", "refresh-1", kNow.AddSeconds(60)});

  // After 49 s, 60 - 49 = 11 s are left, just outside the 10 s margin. After 2 more seconds, 9 s
  // are left and the token is refreshed. Its expiry is kNow + 51 + 3600 because the lifetime
  // counts from the clock's time at the refresh.
  clock->Advance(std::chrono::seconds(49));  // 11 s before the expiry
  auto kept = src.GetToken();
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)->AccessToken, "a0");
  EXPECT_TRUE(canvas.Requests().empty());

  clock->Advance(std::chrono::seconds(2));  // within the 10 s margin
  auto renewed = src.GetToken();
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_NE((*renewed)->AccessToken, "a0");
  EXPECT_EQ((*renewed)->Expiry, kNow.AddSeconds(51 + 3600)) << "its lifetime counts from the same clock";
  EXPECT_EQ(canvas.Requests("POST", kTokenPath).size(), 1u);
}

TEST(RefreshingTokenSource, FailsWithoutRefreshTokenAndRetriesAfterAFailure) {
  FakeCanvas canvas;
  auto c = MakeClient(canvas);
  // The token is already expired and has no refresh token, so the source fails without sending any
  // request.
  RefreshingTokenSource none(c, Token{"a0", "Bearer", "", kNow.AddSeconds(-1)});
  auto t = none.GetToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "oauth2: token expired and refresh token is not set");
  EXPECT_TRUE(canvas.Requests().empty());

  // The 500 makes the first refresh fail. The failure is not cached: once the fake knows
  // refresh-1, the next call tries again and succeeds, for 2 POSTs in all.
  canvas.Script("POST", kTokenPath, Answer(500, "down"));
  RefreshingTokenSource src(c, Token{"a0", "Bearer", "refresh-1", kNow.AddSeconds(-1)});
  ASSERT_FALSE(src.GetToken());
  canvas.AddRefreshToken("refresh-1");
  auto again = src.GetToken();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(canvas.Requests("POST", kTokenPath).size(), 2u);
}

// A token source that counts its calls.
class CountingSource : public TokenSource {
 public:
  // The source holds one shared token and counts every GetToken call. While error is set, it fails
  // with that error instead of returning the token.
  explicit CountingSource(Token t) : token_(std::make_shared<const Token>(std::move(t))) {}
  Result<TokenPtr> GetToken() override {
    ++calls;
    if (error) return Fail(*error);
    return token_;
  }
  int calls = 0;
  std::optional<Error> error;

 private:
  TokenPtr token_;
};

TEST(AuthorizingClient, WritesTheTokenTypeAndAccessToken) {
  struct Case {
    std::string type, header;
  };
  // An empty type and bearer in any letter case are written as "Bearer"; any other type, such as
  // "MAC", is written as given.
  for (const Case& tc : {Case{"", "Bearer tok"}, Case{"bearer", "Bearer tok"}, Case{"BEARER", "Bearer tok"},
                         Case{"Bearer", "Bearer tok"}, Case{"MAC", "MAC tok"}}) {
    SCOPED_TRACE(tc.type);
    FakeCanvas canvas;
    canvas.Script("GET", "/x", Answer(200, "ok"));
    auto src = std::make_shared<CountingSource>(Token{"tok", tc.type, "r", Time{}});
    AuthorizingClient c(src, std::make_shared<httpclient::Client>());
    httpclient::Request req;
    req.url = canvas.origin() + "/x";
    // A stale lowercase authorization header is put on the request to check that it is replaced
    // and not sent alongside the new one.
    req.headers = {{"authorization", "KS stale"}};
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().message;
    auto seen = canvas.Requests("GET", "/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), tc.header);
    size_t n = 0;
    // Both spellings are counted, so the stale header would be caught whichever case it arrived
    // in.
    for (const auto& h : seen[0].headers) n += h.first == "Authorization" || h.first == "authorization";
    EXPECT_EQ(n, 1u);
  }
}

TEST(AuthorizingClient, AsksTheSourceOnlyWhenItsTokenIsNoLongerValid) {
  FakeCanvas canvas;
  // The fake accepts "tok" and has an empty module list for course 1, so every request succeeds.
  canvas.AddAccessToken("tok");
  canvas.SetModules(1, {});
  auto http = std::make_shared<httpclient::Client>();
  httpclient::Request req;
  req.url = canvas.base_url() + "/courses/1/modules";

  auto lasting = std::make_shared<CountingSource>(Token{"tok", "Bearer", "r", kNow.AddSeconds(3600)});
  auto clock = StoppedClock();
  // The token lasts 3600 s, so three requests ask the source only once. After 3589 s, 11 s are
  // left and the cached token is still used. After 2 more seconds, 9 s are left, inside the 10 s
  // margin, so the source is asked again.
  AuthorizingClient a(lasting, http, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Do(req));
  EXPECT_EQ(lasting->calls, 1);
  // Once its clock reaches the margin before the expiry, the cached token is
  // no longer used.
  clock->Advance(std::chrono::seconds(3589));
  ASSERT_TRUE(a.Do(req));
  EXPECT_EQ(lasting->calls, 1);
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(a.Do(req));
  EXPECT_EQ(lasting->calls, 2);

  // With 5 s left, the token is inside the margin from the start, so every request asks the
  // source: three calls for three requests.
  auto expiring = std::make_shared<CountingSource>(Token{"tok", "Bearer", "r", kNow.AddSeconds(5)});
  AuthorizingClient b(expiring, http, StoppedClock());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Do(req));
  EXPECT_EQ(expiring->calls, 3);
}

TEST(AuthorizingClient, ASourceErrorFailsTheRequestBeforeItIsSent) {
  FakeCanvas canvas;
  auto src = std::make_shared<CountingSource>(Token{});
  // The source's error reaches the caller prefixed with Get "<url>": and keeps its kind. The fake
  // must see no request.
  src->error = Error(ErrorKind::InvalidGrant, R"(oauth2: "invalid_grant")");
  AuthorizingClient c(src, std::make_shared<httpclient::Client>());
  httpclient::Request req;
  req.url = canvas.base_url() + "/courses/1/modules";
  auto r = c.Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"" + req.url + "\": oauth2: \"invalid_grant\"");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidGrant);
  EXPECT_TRUE(canvas.Requests().empty());
}

}  // namespace
}  // namespace modulon::oauth2
