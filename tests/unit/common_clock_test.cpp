// The service's clock, the clock tests set by hand, and the arithmetic of
// instants the idle limits and the request log rest on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace modulon {
namespace {

using namespace std::chrono_literals;

// Time holds whole seconds in unix and a nanosecond part that the cases keep in [0, 1e9): -5 s
// plus 100 ns, minus 1.0000002 s, is -6.0000001 s, stored as -7 s plus 999999900 ns.
TEST(TimeArithmetic, AddCarriesAcrossSecondsBothWays) {
  struct Case {
    const char* name;
    Time from;
    std::chrono::nanoseconds d;
    Time want;
  };
  const Case cases[] = {
      {"zero", Time::FromUnix(100, 5), 0ns, Time::FromUnix(100, 5)},
      {"within the second", Time::FromUnix(100, 5), 10ns, Time::FromUnix(100, 15)},
      {"carry up", Time::FromUnix(100, 999'999'999), 1ns, Time::FromUnix(101, 0)},
      {"borrow", Time::FromUnix(100, 0), -1ns, Time::FromUnix(99, 999'999'999)},
      {"hours back", Time::FromUnix(100, 250), -12h - 1ns, Time::FromUnix(100 - 43200, 249)},
      {"before the epoch", Time::FromUnix(-5, 100), -1s - 200ns, Time::FromUnix(-7, 999'999'900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = c.from.Add(c.d);
    EXPECT_EQ(got.unix, c.want.unix);
    EXPECT_EQ(got.nsec, c.want.nsec);
    // Each case also checks the round trip: the difference from the start to the sum is the added
    // duration.
    EXPECT_EQ(Elapsed(c.from, got), c.d) << "Elapsed undoes Add";
  }
  // The zone offset is kept for display.
  Time shown = Time::FromUnix(0);
  shown.offset = 3600;
  EXPECT_EQ(shown.Add(1s).offset, 3600);
}

// Signed 64-bit nanoseconds span about 292 years either way, so year 1 to year 9999 clamps to the
// extremes while 1900 to 2100 fits.
TEST(TimeArithmetic, ElapsedSaturatesBeyondTheRangeOfNanoseconds) {
  const Time first = FromCivilUTC(1, 1, 1);
  const Time last = FromCivilUTC(9999, 12, 31, 23, 59, 59, 999'999'999);
  EXPECT_EQ(Elapsed(first, last), std::chrono::nanoseconds::max());
  EXPECT_EQ(Elapsed(last, first), std::chrono::nanoseconds::min());
  // 200 years apart still fits.
  EXPECT_EQ(Elapsed(FromCivilUTC(1900, 1, 1), FromCivilUTC(2100, 1, 1)),
            std::chrono::seconds(DaysFromCivil(2100, 1, 1) - DaysFromCivil(1900, 1, 1)) * 86400);
}

TEST(ManualClock, StandsStillUntilSetOrAdvanced) {
  const Time start = FromCivilUTC(2024, 2, 28, 23, 59, 59, 500'000'000);
  ManualClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), start);
  // 2024 is a leap year, so half a second past 23:59:59.5 on 28 February lands on 29 February.
  clock.Advance(500ms);
  EXPECT_EQ(clock.Now(), FromCivilUTC(2024, 2, 29));
  clock.Advance(-24h);
  EXPECT_EQ(clock.Now(), FromCivilUTC(2024, 2, 28));
  clock.Set(Time::FromUnix(1700000000, 7));
  EXPECT_EQ(clock.Now(), Time::FromUnix(1700000000, 7));
}

// Four threads each add 1 ms a thousand times; a total of exactly 4 s shows that no advance was
// lost while others read the clock.
TEST(ManualClock, AdvancesFromSeveralThreadsAddUp) {
  ManualClock clock(Time::FromUnix(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ms);
        (void)clock.Now();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clock.Now(), Time::FromUnix(4));
}

// SystemClock hands out the same instance on each call, reads a time that falls between two direct
// reads, and reports offset 0.
TEST(SystemClock, IsOneSharedWallClock) {
  auto clock = SystemClock();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, SystemClock());
  const Time before = Time::Now();
  const Time now = clock->Now();
  const Time after = Time::Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(now.offset, 0);
}

}  // namespace
}  // namespace modulon
