// Token storages, their pool and the revocation report, over scripted token sources.
#include "tokenstorage/tokenstorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <new>

#include "common/clock.h"

// Counts the allocations of the current thread while counting is on, to show
// that handing out a valid token allocates nothing.
namespace {
// Both counters are per thread, so the count holds only allocations made by the thread running the
// test, and only while the test has g_counting set.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

// Replaces the global allocation function for the whole test binary. A request for zero bytes
// still asks malloc for one byte, so a distinct non-null pointer comes back, and a failed malloc
// throws as the standard operator new does.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Optimised builds inline these into callers and then see new paired with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must also release through free, because every block came from malloc above; the
// size argument is ignored.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace modulon::tokenstorage {
namespace {

using oauth2::Token;
using oauth2::TokenPtr;

// A token source that answers from a script and counts its calls.
class ScriptedSource : public oauth2::TokenSource {
 public:
  // Every call is counted, even one that finds the script empty. A scripted error is returned as
  // the same error, so its kind reaches the revocation tests, and a scripted token is handed out
  // as a new shared const copy.
  Result<TokenPtr> GetToken() override {
    ++calls;
    if (script.empty()) return Fail("nothing scripted");
    auto r = std::move(script.front());
    script.pop_front();
    if (!r) return Fail(r.error());
    return std::make_shared<const Token>(*r);
  }
  // Results are taken from the front, one per call, in the order the test pushed them.
  std::deque<Result<Token>> script;
  int calls = 0;
};

// The tests' clock stands at kNow unless a test moves it.
const Time kNow = FromCivilUTC(2024, 3, 1, 12);
// Each call makes a fresh clock at kNow. A test that needs to move time keeps the returned pointer
// and advances it, and the storage reads that same clock.
std::shared_ptr<ManualClock> StoppedClock() { return std::make_shared<ManualClock>(kNow); }

// The expiry counts from kNow, not from the clock's current time, so a token made after the clock
// has moved still expires at kNow plus the offset. A negative offset gives a token that has
// already expired.
Token At(std::string access, int64_t secondsFromNow) {
  return Token{std::move(access), "Bearer", "refresh", kNow.AddSeconds(secondsFromNow)};
}

// F that records every token it is given and answers with `result`.
struct Recorder {
  // Every token passed to F, in call order; its size is how the tests count calls to F.
  std::vector<Token> tokens;
  Status result;
  // The returned function reads result when it is called, so it answers whatever result holds at
  // the moment the storage calls it.
  NewTokenFunc F() {
    return [this](const Token& t) {
      tokens.push_back(t);
      return result;
    };
  }
};

// The cases pin the refresh margin between 5 and 15 seconds before expiry, and the next test
// narrows it. They also show that a zero expiry means no expiry, and that an empty access token is
// refreshed even with an hour left.
TEST(TokenStorage, RefreshesOnlyTokensThatAreAbsentEmptyOrWithinTheMargin) {
  struct Case {
    std::string name;
    std::optional<Token> T;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"expires in 5 s", At("old", 5), true},
      {"expires in 15 s", At("old", 15), false},
      {"expired", At("old", -60), true},
      {"zero expiry never expires", Token{"old", "Bearer", "refresh", Time{}}, false},
      {"no token", std::nullopt, true},
      {"empty access token", At("", 3600), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto source = std::make_shared<ScriptedSource>();
    source->script.push_back(At("new", 3600));
    Recorder rec;
    // Each case gets its own source with one token scripted, so a refresh yields "new" and any
    // second refresh would fail on the empty script.
    TokenStorage s(source, tc.T, rec.F(), StoppedClock());
    auto got = s.GetToken();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)->AccessToken, tc.refreshes ? "new" : "old");
    EXPECT_EQ(source->calls, tc.refreshes ? 1 : 0);
    ASSERT_EQ(rec.tokens.size(), tc.refreshes ? 1u : 0u);
    if (tc.refreshes) {
      EXPECT_EQ(rec.tokens[0].AccessToken, "new");
    }

    // Either way the token is now kept: no further call to source or F.
    auto again = s.GetToken();
    ASSERT_TRUE(again);
    // Compares the pointers, so the second call must hand out the very same token object, not an
    // equal copy.
    EXPECT_EQ(*again, *got);
    EXPECT_EQ(source->calls, tc.refreshes ? 1 : 0);
    EXPECT_EQ(rec.tokens.size(), tc.refreshes ? 1u : 0u);
  }
}

TEST(TokenStorage, AKeptTokenIsRenewedOnceItsClockReachesTheMargin) {
  auto source = std::make_shared<ScriptedSource>();
  source->script.push_back(At("new", 7200));
  Recorder rec;
  auto clock = StoppedClock();
  TokenStorage s(source, At("old", 3600), rec.F(), clock);

  // The storage reads this clock, so advancing it ages the kept token: 3600 − 3589 leaves 11
  // seconds, outside the margin.
  clock->Advance(std::chrono::seconds(3589));  // 11 s before the expiry
  auto kept = s.GetToken();
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)->AccessToken, "old");
  EXPECT_EQ(source->calls, 0);

  // Now 3600 − 3591 = 9 seconds remain, so the storage refreshes. With 11 seconds kept and 9
  // renewed, the margin lies between the two.
  clock->Advance(std::chrono::seconds(2));  // 9 s before: within the margin
  auto renewed = s.GetToken();
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ((*renewed)->AccessToken, "new");
  EXPECT_EQ(source->calls, 1);
  ASSERT_EQ(rec.tokens.size(), 1u);
  // At counts from kNow, so the saved expiry is kNow + 7200 even though the clock now stands 3591
  // seconds later.
  EXPECT_EQ(rec.tokens[0].Expiry, kNow.AddSeconds(7200));
}

TEST(TokenStorage, AFailedRefreshLeavesTheTokenAndSkipsF) {
  auto source = std::make_shared<ScriptedSource>();
  source->script.push_back(Fail("oauth2: cannot fetch token"));
  source->script.push_back(At("new", 3600));
  Recorder rec;
  // An expiry one second in the past forces a refresh on the first call.
  TokenStorage s(source, At("old", -1), rec.F(), StoppedClock());

  auto first = s.GetToken();
  // The source's error comes back unchanged, F is not called, and an ordinary fetch failure does
  // not mark the storage revoked.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "oauth2: cannot fetch token");
  EXPECT_TRUE(rec.tokens.empty());
  EXPECT_FALSE(s.Revoked());

  // The next call tries again.
  auto second = s.GetToken();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->AccessToken, "new");
  // Two source calls: the failure did not stop the storage from asking again.
  EXPECT_EQ(source->calls, 2);
  EXPECT_EQ(rec.tokens.size(), 1u);
}

TEST(TokenStorage, AFailedSaveIsReportedOnceBesideTheNewToken) {
  auto source = std::make_shared<ScriptedSource>();
  source->script.push_back(At("new", 3600));
  Recorder rec;
  rec.result = Fail("failed to save token: database is down");
  TokenStorage s(source, At("old", -1), rec.F(), StoppedClock());

  TokenPtr tok;
  // This overload returns the save status on its own and still fills tok with the new token, so
  // the caller can use the token while seeing that saving it failed.
  Status st = s.GetToken(tok);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to save token: database is down");
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->AccessToken, "new");

  // The new token is in use; the save is not tried again.
  auto next = s.GetToken();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)->AccessToken, "new");
  // One source call and one F call in all: the failed save left the new token in place and is not
  // retried.
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(rec.tokens.size(), 1u);
}

TEST(TokenStorage, AFailedSaveFailsTheCallerThatTakesAnyErrorAsFailure) {
  auto source = std::make_shared<ScriptedSource>();
  source->script.push_back(At("new", 3600));
  Recorder rec;
  rec.result = Fail("save failed");
  TokenStorage s(source, std::nullopt, rec.F(), StoppedClock());
  // The Result-returning overload cannot carry a token beside an error, so the save failure
  // becomes the whole result.
  auto r = s.GetToken();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "save failed");
}

TEST(TokenStorage, HandingOutAValidTokenAllocatesNothing) {
  auto source = std::make_shared<ScriptedSource>();
  Recorder rec;
  // The access token is longer than a small-string buffer, so any copy of the token would have to
  // allocate and would show up in the count.
  TokenStorage s(source, At("a-token-longer-than-any-small-string-buffer-0123456789", 3600), rec.F(),
                 StoppedClock());
  TokenPtr tok;
  // The first call fills tok, so the counted calls below only reassign a pointer that already
  // exists.
  ASSERT_TRUE(s.GetToken(tok));  // warm: the caller's pointer exists

  g_allocations = 0;
  g_counting = true;
  // Both overloads are measured in one counting window; neither may allocate or call the source.
  Status st = s.GetToken(tok);
  auto r = s.GetToken();
  g_counting = false;
  ASSERT_TRUE(st);
  ASSERT_TRUE(r);
  EXPECT_EQ(g_allocations, 0u);
  EXPECT_EQ(source->calls, 0);

  // The count does see allocations: a copy of the token makes some.
  g_allocations = 0;
  g_counting = true;
  // Shows the counter is live: copying the token's long strings allocates, so the zero above means
  // nothing was allocated, not that nothing was counted.
  Token copy = *tok;
  g_counting = false;
  EXPECT_GT(g_allocations, 0u);
}

TEST(TokenStoragePool, LooksUpAddsAndReplaces) {
  TokenStoragePool pool;
  EXPECT_EQ(pool.TokenStorageByTokenID("u1"), nullptr);
  auto a = std::make_shared<TokenStorage>(std::make_shared<ScriptedSource>(), std::nullopt, Recorder().F(),
                                          StoppedClock());
  auto b = std::make_shared<TokenStorage>(std::make_shared<ScriptedSource>(), std::nullopt, Recorder().F(),
                                          StoppedClock());
  pool.AddTokenStorage("u1", a);
  pool.AddTokenStorage("", b);  // the empty identifier is a key like any other
  EXPECT_EQ(pool.TokenStorageByTokenID("u1"), a);
  EXPECT_EQ(pool.TokenStorageByTokenID(""), b);
  // Adding under an identifier that is already present replaces the earlier storage.
  pool.AddTokenStorage("u1", b);
  EXPECT_EQ(pool.TokenStorageByTokenID("u1"), b);
}

TEST(TokenStoragePool, StoragesUnusedForTwelveHoursLeaveUnlessHeld) {
  auto clock = StoppedClock();
  // The pool is given the clock, so its idle ages follow clock->Advance.
  TokenStoragePool pool(clock);
  auto storage = [] {
    return std::make_shared<TokenStorage>(std::make_shared<ScriptedSource>(), std::nullopt, Recorder().F(),
                                          StoppedClock());
  };
  pool.AddTokenStorage("idle", storage());
  pool.AddTokenStorage("used", storage());
  auto held = storage();
  pool.AddTokenStorage("held", held);

  clock->Advance(std::chrono::hours(6));
  // Looking up "used" at six hours restarts its idle time, which is why it outlives "idle" at
  // twelve hours.
  ASSERT_NE(pool.TokenStorageByTokenID("used"), nullptr);
  clock->Advance(std::chrono::hours(6));
  // Twelve hours without a lookup is enough for a storage to be dropped.
  EXPECT_EQ(pool.TokenStorageByTokenID("idle"), nullptr);
  EXPECT_NE(pool.TokenStorageByTokenID("used"), nullptr);
  EXPECT_EQ(pool.TokenStorageByTokenID("held"), held) << "a storage in a request's hands stays";
  // "used" and "held" remain. "held" stays only because the test still holds a pointer to it.
  EXPECT_EQ(pool.Size(), 2u);
  // Releasing the test's pointer leaves the pool as the only holder, so "held" can now age out
  // like the rest.
  held.reset();

  clock->Advance(std::chrono::hours(12));
  // A lookup of an identifier that was never added still prunes the pool. "used" and "held" were
  // last looked up twelve hours earlier, so the pool empties.
  EXPECT_EQ(pool.TokenStorageByTokenID("x"), nullptr);
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(TokenStoragePool, ARevokedStorageIsNoLongerHandedOut) {
  auto source = std::make_shared<ScriptedSource>();
  // The first refresh fails with a plain error and the second with an invalid grant. The old token
  // has expired, so each call goes to the source.
  source->script.push_back(Fail(Error(ErrorKind::Other, "network down")));
  source->script.push_back(Fail(Error(ErrorKind::InvalidGrant, R"(oauth2: "invalid_grant")")));
  Recorder rec;
  auto s = std::make_shared<TokenStorage>(source, At("old", -1), rec.F(), StoppedClock());
  TokenStoragePool pool;
  pool.AddTokenStorage("u1", s);

  ASSERT_FALSE(s->GetToken());
  // An ordinary failure leaves the storage in the pool and still handed out.
  EXPECT_FALSE(s->Revoked());
  EXPECT_EQ(pool.TokenStorageByTokenID("u1"), s);

  ASSERT_FALSE(s->GetToken());
  // An invalid-grant failure marks the storage revoked, and from then on the pool answers nullptr
  // for its identifier.
  EXPECT_TRUE(s->Revoked());
  EXPECT_EQ(pool.TokenStorageByTokenID("u1"), nullptr);
}

TEST(RevokeOnInvalidGrant, ReportsOnlyARefusedRefreshToken) {
  struct Case {
    std::string name;
    Result<Token> inner;
    bool reported;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", Fail(Error(ErrorKind::InvalidGrant, R"(oauth2: "invalid_grant")")), true});
  cases.push_back(
      {"network failure", Fail(Error(ErrorKind::Other, "Post \"x\": connection refused")), false});
  cases.push_back({"server error", Fail(Error(ErrorKind::Other, "oauth2: cannot fetch token: 500")), false});
  cases.push_back({"success", At("new", 3600), false});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inner = std::make_shared<ScriptedSource>();
    inner->script.push_back(tc.inner);
    int reports = 0;
    RevokeOnInvalidGrant src(inner, [&] { ++reports; });
    auto r = src.GetToken();
    // Success or failure passes through the wrapper unchanged, and on failure so does the message.
    EXPECT_EQ(r.has_value(), tc.inner.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message, tc.inner.error().message);
    }
    // Only the InvalidGrant case reports, exactly once; other errors and success do not.
    EXPECT_EQ(reports, tc.reported ? 1 : 0);
  }
}

}  // namespace
}  // namespace modulon::tokenstorage
