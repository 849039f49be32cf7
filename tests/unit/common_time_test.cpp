/*
 * Checks that FormatRFC3339 and ParseRFC3339 agree on nanosecond fractions, UTC offsets and the
 * span of years 1 to 9999. It also checks that ToCivil numbers days of the year from 1, and that
 * the crypto helpers match known vectors and refuse a sealed value opened with the wrong key or
 * context.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/time.h"

namespace modulon {
namespace {

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  // Fractions lose their trailing zeros, so 250'000'000 ns prints as .25 while 1 ns needs all nine
  // digits. The third Time field is an offset in seconds that shifts the printed wall clock but
  // not unix: 2020-01-01 00:00 UTC with +7200 s prints as 02:00+02:00.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {FromCivilUTC(2024, 2, 29, 13, 5, 7, 250'000'000), "2024-02-29T13:05:07.25Z"},
      {FromCivilUTC(2024, 2, 29, 13, 5, 7, 1), "2024-02-29T13:05:07.000000001Z"},
      {FromCivilUTC(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
      {Time{FromCivilUTC(2020, 1, 1).unix, 0, 2 * 3600}, "2020-01-01T02:00:00+02:00"},
      {Time{FromCivilUTC(2020, 1, 1).unix, 0, -(5 * 3600 + 30 * 60)}, "2019-12-31T18:30:00-05:30"},
  };
  for (const auto& c : cases) {
    auto got = FormatRFC3339(c.t);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // Year 10000 needs five digits, which the four-digit year field cannot hold, so formatting gives
  // no value at all.
  EXPECT_FALSE(FormatRFC3339(FromCivilUTC(10000, 1, 1)).has_value());
}

TEST(Time, ParseRFC3339RoundTripsAndRefuses) {
  for (const char* ok : {"2024-02-29T13:05:07.25Z", "0001-01-01T00:00:00Z", "2020-01-01T02:00:00+02:00",
                         "2019-12-31T18:30:00-05:30", "2024-02-29T13:05:07.000000001Z"}) {
    auto t = ParseRFC3339(ok);
    ASSERT_TRUE(t.has_value()) << ok;
    EXPECT_EQ(FormatRFC3339(*t).value(), ok);
  }
  // Parsing stores the UTC instant in unix and keeps +02:00 aside as the offset, so 02:00+02:00
  // and midnight UTC share one unix value.
  EXPECT_EQ(ParseRFC3339("2020-01-01T02:00:00+02:00")->unix, FromCivilUTC(2020, 1, 1).unix);
  // These are refused: a missing zone, 29 February in 2021, month 13, hour 24, a dot with no
  // digits, a space for 'T', and trailing text. In the last three the local year is valid, but the
  // UTC instant is not: 0001-01-01T00:30+01:00 is 23:30 UTC on the last day of year 0.
  for (const char* bad :
       {"", "2020-01-01", "2020-01-01T10:00:00", "2021-02-29T00:00:00Z", "2020-13-01T00:00:00Z",
        "2020-01-01T24:00:00Z", "2020-01-01T00:00:00.Z", "2020-01-01 00:00:00Z", "2020-01-01T00:00:00Zx",
        // Years that could be stored but not written back.
        "0000-06-01T00:00:00Z", "0001-01-01T00:30:00+01:00", "9999-12-31T23:00:00-02:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // The very last nanosecond of year 9999 in UTC is still accepted.
  EXPECT_TRUE(ParseRFC3339("9999-12-31T23:59:59.999999999Z").has_value());
}

TEST(Time, CivilDayOfYear) {
  // Day 1 is 1 January, so 31 December is day 366 in leap 2020 and day 365 in 2019.
  EXPECT_EQ(ToCivil(FromCivilUTC(2020, 1, 1)).yday, 1);
  EXPECT_EQ(ToCivil(FromCivilUTC(2020, 12, 31)).yday, 366);
  EXPECT_EQ(ToCivil(FromCivilUTC(2019, 12, 31)).yday, 365);
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(crypto::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 2202 test case 2.
  EXPECT_EQ(crypto::HexEncode(crypto::HMACSHA1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Four bytes fill one 3-byte group and leave one byte over, which takes two padding characters.
  EXPECT_EQ(crypto::Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(crypto::Base64Decode("Zm9vYg==").value(), "foob");
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  // Inputs of different length compare unequal.
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

TEST(Crypto, AESGCMSealsAndRefusesTampering) {
  // Only the difference between the two keys matters here; the second key differs from this one in
  // a single byte.
  crypto::AESKey key{};
  key[0] = 7;
  std::string sealed = crypto::AESGCMSeal(key, "secret token", "user-1");
  EXPECT_EQ(sealed.find("secret token"), std::string::npos);
  EXPECT_EQ(crypto::AESGCMOpen(key, sealed, "user-1").value(), "secret token");
  // The third argument is bound into the seal, so opening with any other value fails, just as a
  // wrong key does.
  EXPECT_FALSE(crypto::AESGCMOpen(key, sealed, "user-2").has_value());
  crypto::AESKey other = key;
  other[1] = 1;
  EXPECT_FALSE(crypto::AESGCMOpen(other, sealed, "user-1").has_value());
  EXPECT_NE(crypto::AESGCMSeal(key, "secret token", "user-1"), sealed);  // fresh nonce
}

}  // namespace
}  // namespace modulon
