/*
 * Tests the JSON output side. AppendString quotes and escapes text, and AppendFloat32 prints the
 * shortest decimal that reads back as the same float. Writer builds a document through chained
 * Begin, Key, value and End calls, in a compact or an indented style. Finish consumes the writer
 * and returns either the text or an error. One unwritable value, such as NaN or a year past 9999,
 * makes the whole Finish fail instead of giving partial output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "json/writer.h"

namespace modulon::json {
namespace {

TEST(JsonAppendString, EscapesLikeTheFrontEndExpects) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0bell\x07", 9) + "\x08\x0c\x1f", R"("nul\u0000bell\u0007\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of the separators stay
      {"r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s \xF0\x9F\x98\x80",
       "\"r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is kept as it is
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong slash
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain notation runs from 1e-6 up to below 1e21, and exponent form is used outside that range.
// 123456789 has no exact float, and "123456790" is the shortest text that maps back to the same
// float.
TEST(JsonAppendFloat32, ShortestTextThatReadsBack) {
  struct Case {
    float in;
    std::string want;
  } cases[] = {
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {2.0f, "2"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-3.25f, "-3.25"},
      {123456789.0f, "123456790"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {1.5e25f, "1.5e+25"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {-2.5e-10f, "-2.5e-10"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777216.0f, "16777216"},
      {0.3f, "0.3"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat32(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
    // The text reads back as the same float.
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.in) << out;
  }
  // NaN and both infinities make AppendFloat32 return false.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendFloat32(out, bad));
  }
}

// The indented style uses two spaces per level and ": " after keys. Empty containers stay on one
// line as [] and {}.
TEST(JsonWriter, IndentedLayout) {
  Writer w(Writer::Style::Indented);
  w.BeginArray();
  w.BeginObject()
      .Key("id")
      .Int(7)
      .Key("name")
      .String("Week <1>")
      .Key("items")
      .BeginArray()
      .EndArray()
      .Key("activity")
      .BeginObject()
      .EndObject()
      .Key("list")
      .BeginArray()
      .Int(1)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("nested")
      .BeginObject()
      .Key("estimated")
      .Float32(0.1f)
      .EndObject()
      .EndObject();
  w.BeginObject().EndObject();
  w.EndArray();
  // Finish is called on an rvalue, so the writer cannot be used after it.
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out,
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"name\": \"Week \\u003c1\\u003e\",\n"
            "    \"items\": [],\n"
            "    \"activity\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"nested\": {\n"
            "      \"estimated\": 0.1\n"
            "    }\n"
            "  },\n"
            "  {}\n"
            "]");
}

// The compact style writes no whitespace at all.
TEST(JsonWriter, CompactLayoutAndSingleValues) {
  Writer w;
  w.BeginObject().Key("a").BeginArray().Int(-1).String("x").EndArray().Key("b").Bool(false).EndObject();
  auto obj = std::move(w).Finish();
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, R"({"a":[-1,"x"],"b":false})");

  struct Case {
    std::string want;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*write)(Writer&);
  } cases[] = {
      {R"("text \u0026 more")", [](Writer& w) { w.String("text & more"); }},
      {"null", [](Writer& w) { w.Null(); }},
      {"[]", [](Writer& w) { w.BeginArray().EndArray(); }},
      {"-9223372036854775808", [](Writer& w) { w.Int(std::numeric_limits<int64_t>::min()); }},
  };
  for (const auto& c : cases) {
    Writer single;
    c.write(single);
    auto out = std::move(single).Finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
  }
}

// A zero Time prints as year 0001. Fractional seconds lose trailing zeros, as in .25, but keep up
// to nine digits. An offset of 3600 seconds prints as +01:00 and shifts the wall time from 09:00
// UTC to 10:00.
TEST(JsonWriter, TimesInRFC3339) {
  Time offset = FromCivilUTC(2024, 3, 1, 9, 0, 0, 120'000'000);
  offset.offset = 3600;
  struct Case {
    Time in;
    std::string want;
  } cases[] = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {FromCivilUTC(2024, 3, 1, 10, 30, 5), R"("2024-03-01T10:30:05Z")"},
      {FromCivilUTC(2024, 3, 1, 10, 30, 5, 250'000'000), R"("2024-03-01T10:30:05.25Z")"},
      {FromCivilUTC(2024, 3, 1, 10, 30, 5, 1), R"("2024-03-01T10:30:05.000000001Z")"},
      {offset, R"("2024-03-01T10:00:00.12+01:00")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Timestamp(c.in);
    auto out = std::move(w).Finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
  }
}

TEST(JsonWriter, UnwritableValuesFailTheWhole) {
  Writer bad_time(Writer::Style::Indented);
  // Year 10000 cannot be written, and the message mentions the year.
  bad_time.BeginObject().Key("t").Timestamp(FromCivilUTC(10000, 1, 1)).EndObject();
  auto t = std::move(bad_time).Finish();
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("year"), std::string::npos) << t.error().message;

  Writer bad_float;
  // NaN fails the whole array, even after a valid value has been written.
  bad_float.BeginArray().Float32(1.0f).Float32(std::numeric_limits<float>::quiet_NaN()).EndArray();
  auto f = std::move(bad_float).Finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "unsupported value: nan");
}

}  // namespace
}  // namespace modulon::json
