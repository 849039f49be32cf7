#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "session/memsession.h"

namespace modulon::session {
namespace {

using namespace std::chrono_literals;

TEST(MemorySessionStoreTest, SessionFindsOrCreatesAndValuesAreShared) {
  MemorySessionStore store;
  auto a = store.Session("id1");
  auto b = store.Session("id1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store.Size(), 1u);

  a->Update([](Record& r) { r.roles = "Learner"; });
  EXPECT_EQ(b->Get()->roles, "Learner");
  const auto before = a->Get();
  b->Update([](Record& r) { r.roles = "Instructor"; });  // a later launch overwrites
  EXPECT_EQ(a->Get()->roles, "Instructor");
  EXPECT_EQ(before->roles, "Learner") << "a record handed out never changes";
  EXPECT_FALSE(a->Get()->token);

  auto fresh = store.Session("");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(fresh->Get()->roles, "");
  EXPECT_EQ(store.Size(), 2u);
}

TEST(MemorySessionStoreTest, FindNeverCreates) {
  MemorySessionStore store;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(store.Find("random-" + std::to_string(i)), nullptr);
  EXPECT_EQ(store.Size(), 0u);

  auto s = store.Session("launched");
  s->Update([](Record& r) { r.userID = 7; });
  auto found = store.Find("launched");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, s);
  EXPECT_EQ(found->Get()->userID, 7);
  EXPECT_EQ(store.Size(), 1u);
}

TEST(MemorySessionStoreTest, IdleSessionsGoAndUsedOnesStay) {
  auto clock = std::make_shared<ManualClock>();
  MemorySessionStore store(clock);
  store.Session("idle")->Update([](Record& r) { r.userID = 1; });
  store.Session("used")->Update([](Record& r) { r.userID = 2; });
  auto held = store.Session("held");  // in a request's hands the whole time
  held->Update([](Record& r) { r.userID = 3; });

  clock->Advance(11h);
  ASSERT_NE(store.Find("used"), nullptr);  // a use renews the idle time
  clock->Advance(1h + 1s);
  EXPECT_EQ(store.Find("idle"), nullptr);
  EXPECT_EQ(store.Size(), 2u);
  auto used = store.Find("used");
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->Get()->userID, 2);

  clock->Advance(24h);
  store.Find("nothing");  // a call that sweeps
  EXPECT_EQ(store.Size(), 2u) << "used is held above, held by the test";
  used.reset();
  held.reset();
  clock->Advance(MemorySessionStore::kSweepInterval);
  store.Find("nothing");
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MemorySessionStoreTest, SweepsAtMostOncePerInterval) {
  auto clock = std::make_shared<ManualClock>();
  MemorySessionStore store(clock);
  store.Session("a");
  clock->Advance(MemorySessionStore::kIdleLimit - 1s);
  store.Session("b");  // sweeps: a is not idle long enough yet
  clock->Advance(2s);  // a is now idle beyond the limit, but the interval has not passed
  store.Session("c");
  EXPECT_EQ(store.Size(), 3u);
  clock->Advance(MemorySessionStore::kSweepInterval);
  store.Session("c");
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Find("a"), nullptr);
}

TEST(MemorySessionStoreTest, ConcurrentUse) {
  auto clock = std::make_shared<ManualClock>();
  MemorySessionStore store(clock);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kIds = 16;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "s" + std::to_string(i % kIds);
        auto s = store.Session(id);
        // Each update is one step on its own copy: none is lost.
        s->Update([&](Record& r) {
          r.roles = id;
          ++r.courseID;
        });
        if (s->Get()->roles != id) ++mismatches;
        store.Find("never-launched-" + std::to_string(i));
        // Sweeps run now and then among the other calls; nothing is idle long
        // enough to go (8 threads * 4 steps of the interval stay below the limit).
        if (i % 500 == 0) clock->Advance(MemorySessionStore::kSweepInterval);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store.Size(), static_cast<size_t>(kIds));
  for (int k = 0; k < kIds; ++k) {
    auto s = store.Find("s" + std::to_string(k));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Get()->roles, "s" + std::to_string(k));
    EXPECT_EQ(s->Get()->courseID, kThreads * kRounds / kIds);
  }
}

}  // namespace
}  // namespace modulon::session
