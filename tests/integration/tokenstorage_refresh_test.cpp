// Token storages renewing real tokens at the fake Canvas, as the API uses them:
// one storage per user, one authorizing client per request.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "canvas/canvas.h"
#include "common/clock.h"
#include "fakecanvas/fake_canvas.h"
#include "httpclient/httpclient.h"
#include "oauth2/oauth2.h"
#include "tokenstorage/tokenstorage.h"

namespace modulon::tokenstorage {
namespace {

using oauth2::Token;
using testing::Answer;
using testing::FakeCanvas;
using testing::Late;

// Requests(method, path) compares these with RecordedRequest::Path, which drops the query, so the
// counts below match whatever query string the client adds.
constexpr const char* kTokenPath = "/login/oauth2/token";
constexpr const char* kModulesPath = "/api/v1/courses/7/modules";

// What a session keeps of the token, and what the database was asked to save.
struct Session {
  // Guards keys and saved, because the save callback can run on request threads at once, as in the
  // concurrent test.
  std::mutex mu;
  std::map<std::string, std::string> keys;
  std::vector<Token> saved;
  // Every save returns this value; it stays default-constructed unless a test sets a failure, as
  // the failed-save test does.
  Status save_result;

  // The callback captures this, so the Session must outlive any storage built from it. Each call
  // stores the token's fields as strings and appends the whole token to saved.
  NewTokenFunc F() {
    return [this](const Token& t) {
      std::lock_guard lk(mu);
      keys["AccessToken"] = t.AccessToken;
      keys["RefreshToken"] = t.RefreshToken;
      keys["TokenType"] = t.TokenType;
      saved.push_back(t);
      return save_result;
    };
  }
};

// The time of the fixture's clock.
const Time kNow = FromCivilUTC(2024, 10, 7, 14);

// Each test builds its own fake Canvas. The oauth client, storages and authorizing clients share
// one http client and one manual clock, so every expiry check sees kNow.
struct Fixture {
  FakeCanvas canvas;
  std::shared_ptr<httpclient::Client> http = std::make_shared<httpclient::Client>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  // Built in the constructor, because its config needs the URLs of the canvas member constructed
  // before it.
  std::shared_ptr<oauth2::Client> oauth;

  Fixture() {
    oauth = std::make_shared<oauth2::Client>(oauth2::Config{"client-id", "client-secret", canvas.auth_url(),
                                                            canvas.token_url(), "", oauth2::CanvasScopes()},
                                             http, clock);
    // Course 7 has one module with one item, so Modules(7) fits on a single page. refresh-1 is
    // registered so that the refresh grant succeeds.
    canvas.SetModules(7, {testing::FakeModule(1, "Week 1", {testing::FakeItem(11, "Intro")})});
    canvas.AddRefreshToken("refresh-1");
  }

  // The seed goes to both the refreshing source and the storage, so both start from the same
  // expiring token.
  std::shared_ptr<TokenStorage> Storage(const Token& seed, Session& session) {
    return std::make_shared<TokenStorage>(std::make_shared<oauth2::RefreshingTokenSource>(oauth, seed), seed,
                                          session.F(), clock);
  }

  // The Canvas client of one API request.
  canvas::Client Request(std::shared_ptr<TokenStorage> storage) {
    return canvas::Client{canvas.base_url(),
                          std::make_shared<oauth2::AuthorizingClient>(storage, http, clock)};
  }

  // The i-th recorded GET of the modules path; at() throws if fewer were recorded.
  std::string BearerOf(size_t i) {
    return canvas.Requests("GET", kModulesPath).at(i).Header("Authorization");
  }
};

// Within the renewal margin by the fixture's clock.
Token Expired() { return Token{"stale", "Bearer", "refresh-1", kNow.AddSeconds(5)}; }

// The first request finds the seed within the renewal margin, so it refreshes once with a POST to
// the token endpoint, saves once and sends the new bearer. A second request through a new
// AuthorizingClient over the same storage reuses that token.
TEST(TokenStorageRefresh, TheRefreshedTokenReachesTheSessionAndIsUsedWithoutAnotherRefresh) {
  Fixture fx;
  Session session;
  auto storage = fx.Storage(Expired(), session);

  auto modules = fx.Request(storage).Modules(7);
  ASSERT_TRUE(modules) << modules.error().message;
  ASSERT_EQ(fx.canvas.Requests("POST", kTokenPath).size(), 1u);
  ASSERT_EQ(session.saved.size(), 1u);
  const Token& fresh = session.saved[0];
  EXPECT_NE(fresh.AccessToken, "stale");
  // Canvas sends no refresh token with a refresh: the old one stays in force.
  EXPECT_EQ(fresh.RefreshToken, "refresh-1");
  EXPECT_EQ(session.keys["AccessToken"], fresh.AccessToken);
  EXPECT_EQ(session.keys["RefreshToken"], "refresh-1");
  EXPECT_EQ(fx.BearerOf(0), "Bearer " + fresh.AccessToken);

  // The next API request of the user: same storage, new client, no refresh.
  ASSERT_TRUE(fx.Request(storage).Modules(7));
  EXPECT_EQ(fx.canvas.Requests("POST", kTokenPath).size(), 1u);
  EXPECT_EQ(session.saved.size(), 1u);
  EXPECT_EQ(fx.BearerOf(1), "Bearer " + fresh.AccessToken);
}

// A failing save fails the request that refreshed, before any modules GET is sent. The storage
// still keeps the refreshed token, so the next request needs no second POST and no second save.
TEST(TokenStorageRefresh, AFailedSaveFailsOneRequestAndTheNextUsesTheNewToken) {
  Fixture fx;
  Session session;
  // The assertion below looks for this text as a substring of the request's error.
  session.save_result = Fail("failed to save token: connection refused");
  auto storage = fx.Storage(Expired(), session);

  auto first = fx.Request(storage).Modules(7);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("failed to save token: connection refused"), std::string::npos)
      << first.error().message;
  EXPECT_TRUE(fx.canvas.Requests("GET", kModulesPath).empty());

  auto second = fx.Request(storage).Modules(7);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(fx.canvas.Requests("POST", kTokenPath).size(), 1u);
  EXPECT_EQ(session.saved.size(), 1u);
  EXPECT_EQ(fx.BearerOf(0), "Bearer " + session.saved[0].AccessToken);
}

TEST(TokenStorageRefresh, TenConcurrentRequestsShareOneRefreshAndOneSave) {
  Fixture fx;
  // A slow token endpoint keeps the refresh open while the others arrive.
  fx.canvas.Script("POST", kTokenPath, Late(std::chrono::milliseconds(200)));
  Session session;
  auto storage = fx.Storage(Expired(), session);

  constexpr int kRequests = 10;
  // Each thread builds its client first and then waits here, so all ten Modules calls start
  // together while the first refresh is held for 200 ms.
  std::latch start(kRequests);
  // One slot per thread, written only by that thread, so no lock is needed; an empty slot means
  // success.
  std::vector<std::string> errors(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto client = fx.Request(storage);
      start.arrive_and_wait();
      auto r = client.Modules(7);
      if (!r) errors[i] = r.error().message;
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Only one refresh and one save are allowed even though every request began with an expired
  // token, and all ten GETs must carry that single new token.
  EXPECT_EQ(fx.canvas.Requests("POST", kTokenPath).size(), 1u);
  ASSERT_EQ(session.saved.size(), 1u);
  const auto gets = fx.canvas.Requests("GET", kModulesPath);
  ASSERT_EQ(gets.size(), static_cast<size_t>(kRequests));
  for (const auto& g : gets) EXPECT_EQ(g.Header("Authorization"), "Bearer " + session.saved[0].AccessToken);
}

// The pool keys storages by token id. Course B's request finds course A's storage instead of
// building its own, so only course A's Session sees the refresh.
TEST(TokenStorageRefresh, TwoSessionsOfOneUserShareTheStorageOfTheFirst) {
  Fixture fx;
  TokenStoragePool pool(fx.clock);
  Session courseA, courseB;
  const std::string user = "0123456789abcdef0123456789abcdef";

  // Course A's first request builds the storage; course B's finds it.
  ASSERT_EQ(pool.TokenStorageByTokenID(user), nullptr);
  pool.AddTokenStorage(user, fx.Storage(Expired(), courseA));
  auto found = pool.TokenStorageByTokenID(user);
  ASSERT_NE(found, nullptr);

  ASSERT_TRUE(fx.Request(found).Modules(7));
  EXPECT_EQ(courseA.saved.size(), 1u);
  EXPECT_TRUE(courseB.saved.empty());
  EXPECT_TRUE(courseB.keys.empty());
  // The refresh leaves the pool holding the same storage object.
  EXPECT_EQ(pool.TokenStorageByTokenID(user), found);
}

TEST(TokenStorageRefresh, ARefusedRefreshTokenReportsRevocationAndOtherFailuresDoNot) {
  struct Case {
    std::string name;
    std::optional<testing::ScriptedReply> reply;  // none: the endpoint's own answer
    bool unknown_refresh_token;
    bool unreachable;
    bool revoked;
  };
  // Only the first two cases expect revocation: an unknown refresh token and a 400 invalid_request
  // saying the refresh token was not found. Server errors and an unreachable endpoint must fail
  // without revoking.
  const std::vector<Case> cases = {
      {"refresh token unknown to Canvas", std::nullopt, true, false, true},
      {"invalid_request refresh_token not found",
       Answer(400, R"({"error":"invalid_request","error_description":"refresh_token not found"})",
              {{"Content-Type", "application/json"}}),
       false, false, true},
      {"server error", Answer(500, "oops"), false, false, false},
      {"service unavailable",
       Answer(503, R"({"error":"temporarily_unavailable"})", {{"Content-Type", "application/json"}}), false,
       false, false},
      {"token endpoint unreachable", std::nullopt, false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture fx;
    if (tc.unknown_refresh_token) fx.canvas.RevokeRefreshToken("refresh-1");
    // Scripted twice: a first refusal makes the client try form credentials.
    for (int i = 0; tc.reply && i < 2; ++i) fx.canvas.Script("POST", kTokenPath, *tc.reply);
    std::shared_ptr<oauth2::Client> oauth = fx.oauth;
    if (tc.unreachable) {
      std::string url;
      {
        // closed is destroyed at the end of this block, so its token URL names a port where the
        // fake no longer listens.
        FakeCanvas closed;
        url = closed.token_url();
      }
      oauth = std::make_shared<oauth2::Client>(oauth2::Config{"client-id", "client-secret", "", url, "", {}},
                                               fx.http, fx.clock);
    }

    int deletions = 0;
    Session session;
    // The callback counts deletions; a revoked case must call it exactly once and other cases
    // never.
    auto source = std::make_shared<RevokeOnInvalidGrant>(
        std::make_shared<oauth2::RefreshingTokenSource>(oauth, Expired()), [&] { ++deletions; });
    auto storage = std::make_shared<TokenStorage>(source, Expired(), session.F(), fx.clock);
    TokenStoragePool pool(fx.clock);
    pool.AddTokenStorage("u", storage);

    auto r = fx.Request(storage).Modules(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(deletions, tc.revoked ? 1 : 0);
    EXPECT_EQ(r.error().is(ErrorKind::InvalidGrant), tc.revoked) << r.error().message;
    // The expectation is that revocation also removes the user's storage from the pool, and that
    // any other failure keeps it.
    EXPECT_EQ(pool.TokenStorageByTokenID("u") == nullptr, tc.revoked);
    // No failing case may save a token or reach the modules API.
    EXPECT_TRUE(session.saved.empty());
    EXPECT_TRUE(fx.canvas.Requests("GET", kModulesPath).empty());
  }
}

}  // namespace
}  // namespace modulon::tokenstorage
