/*
 * Tests the JSON reading helpers. ParseFirst parses only the first value of a text, Member finds
 * an object member by name, and the Read* functions copy one member into a typed field. A Read*
 * call leaves the field unchanged when the member is absent or null. Otherwise it fails with a
 * message that names the JSON kind, the field and the target type. ReadMember chains these steps
 * over member "v" with the field name Rec.v, and AsObject accepts only an object or null.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <limits>
#include <string>

#include "json/reader.h"

namespace modulon::json {
namespace {

using boost::json::object;
using boost::json::value;

// Parsing stops after the first complete value. For example, "12abc" yields 12 and "[1,2] [3]"
// yields [1,2].
TEST(JsonParseFirst, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string text;
    std::string want;  // serialized value
  } cases[] = {
      {"true", "true"},       {"  {\"value\": 2} trailing text", "{\"value\":2}"},
      {"[1,2] [3]", "[1,2]"}, {"12abc", "12"},
      {"null", "null"},       {"\"x\"\n\n{", "\"x\""},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(boost::json::serialize(*v), c.want) << c.text;
  }
}

// Input that is empty or only whitespace reports EOF, and a cut-off value reports unexpected EOF.
// A bad token reports its byte offset: in {"a" 1} the 1 sits at offset 5, where a colon belongs.
TEST(JsonParseFirst, RefusesEmptyIncompleteAndMalformedInput) {
  struct Case {
    std::string text;
    std::string want;  // error message, or its beginning
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{\"value\": ", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"abc", "invalid JSON at offset 0"},
      {"{\"a\" 1}", "invalid JSON at offset 5"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    // The check uses only the start of the message, so a message may carry more detail after the
    // expected prefix.
    EXPECT_TRUE(v.error().message.starts_with(c.want)) << c.text << " gave " << v.error().message;
  }
}

// Members fill their fields in document order: of two that match one field,
// exactly or without regard to case, the later wins.
TEST(JsonMember, TheLastMatchingMemberInDocumentOrder) {
  // In the first case "VALUE" matches "value" ignoring case and "value" matches exactly, so the
  // later one wins with 2. "other" finds "Other" only through case-insensitive matching. A prefix
  // such as "valu" never matches.
  const struct {
    const char* text;
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"VALUE": 1, "value": 2, "Other": 3})", "value", 2},
      {R"({"value": 1, "VALUE": 2})", "value", 2},
      {R"({"VALUE": 1, "value": 2, "Other": 3})", "other", 3},
      {R"({"VALUE": 1})", "missing", std::nullopt},
      {R"({"value": 1})", "valu", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.name);
    auto v = ParseFirst(c.text);
    ASSERT_TRUE(v);
    const auto* m = Member(v->get_object(), c.name);
    // Member returns a null pointer when no member matches.
    ASSERT_EQ(m != nullptr, c.want.has_value());
    if (m) {
      EXPECT_EQ(m->as_int64(), *c.want);
    }
  }
}

// Reads member "v" of the object text into a field with the given reader.
template <class T, class Fn>
Result<T> ReadMember(const std::string& text, Fn fn, T initial = T{}) {
  auto v = ParseFirst(text);
  // A parse error is passed on unchanged as the result.
  if (!v) return Fail(v.error());
  // The field starts from initial, so a test can tell "left unchanged" apart from "written".
  T out = initial;
  // The reader receives the member pointer, which is null when "v" is absent, and "Rec.v" as the
  // name it puts in error messages.
  if (auto st = fn(Member(v->get_object(), "v"), out, "Rec.v"); !st) return Fail(st.error());
  return out;
}

// The full int64 range is accepted. 2^63, one past the maximum, is refused. 2.0 is refused
// although it is whole, and the message prints it as 2. A string, a bool or a fraction fails.
TEST(JsonReadInt64, IntegersOnly) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
    std::string err;
  } cases[] = {
      {R"({"v": 42})", true, 42, ""},
      {R"({"v": -9223372036854775808})", true, std::numeric_limits<int64_t>::min(), ""},
      {R"({"v": 9223372036854775807})", true, std::numeric_limits<int64_t>::max(), ""},
      {R"({})", true, 7, ""},  // absent: unchanged
      {R"({"v": null})", true, 7, ""},
      {R"({"v": 1.5})", false, 0, "cannot unmarshal number 1.5 into field Rec.v of type int64"},
      {R"({"v": 2.0})", false, 0, "cannot unmarshal number 2 into field Rec.v of type int64"},
      {R"({"v": 9223372036854775808})", false, 0,
       "cannot unmarshal number 9223372036854775808 into field Rec.v of type int64"},
      {R"({"v": "12"})", false, 0, "cannot unmarshal string into field Rec.v of type int64"},
      {R"({"v": true})", false, 0, "cannot unmarshal bool into field Rec.v of type int64"},
  };
  for (const auto& c : cases) {
    // The initial value 7 makes the absent and null cases show that the field was not written.
    auto r = ReadMember<int64_t>(c.text, ReadInt64, 7);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().message, c.err) << c.text;
    }
  }
}

TEST(JsonReadFloat32, NumbersWithinTheFloatRange) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<float> want;
    std::string err;
  } cases[] = {
      {R"({"v": 1.5})", true, 1.5f, ""},
      {R"({"v": 0.1})", true, 0.1f, ""},
      {R"({"v": 2})", true, 2.0f, ""},
      {R"({"v": 3.4028235e38})", true, std::numeric_limits<float>::max(), ""},
      {R"({"v": 1e-50})", true, 0.0f, ""},  // underflow reads as zero
      {R"({"v": null})", true, std::nullopt, ""},
      {R"({})", true, std::nullopt, ""},
      {R"({"v": 3.5e38})", false, std::nullopt,
       "cannot unmarshal number 3.5e+38 into field Rec.v of type float32"},
      {R"({"v": 1e400})", false, std::nullopt,
       "cannot unmarshal number inf into field Rec.v of type float32"},
      {R"({"v": "abc"})", false, std::nullopt, "cannot unmarshal string into field Rec.v of type float32"},
      {R"({"v": [1]})", false, std::nullopt, "cannot unmarshal array into field Rec.v of type float32"},
  };
  for (const auto& c : cases) {
    // The optional starts empty, so null or an absent member leaves nullopt.
    auto r = ReadMember<std::optional<float>>(c.text, ReadFloat32);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().message, c.err) << c.text;
    }
  }
}

// Only JSON true and false are accepted. The number 1 and the string "true" are refused.
TEST(JsonReadBool, OnlyTrueAndFalse) {
  struct Case {
    std::string text;
    bool ok;
    bool want;
  } cases[] = {
      {R"({"v": true})", true, true},
      {R"({"v": false})", true, false},
      {R"({"v": null})", true, true},  // unchanged from the initial true
      {R"({"v": {"value": true}})", false, false},
      {R"({"v": 1})", false, false},
      {R"({"v": "true"})", false, false},
  };
  for (const auto& c : cases) {
    auto r = ReadMember<bool>(c.text, ReadBool, true);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // A bare value has no field: the message names only the type.
  auto v = ParseFirst(R"({"value": true})");
  ASSERT_TRUE(v);
  bool b = false;
  // With an empty field name the message says "value" instead of naming a field.
  auto st = ReadBool(&*v, b, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot unmarshal object into value of type bool");
}

// Invalid UTF-8 is replaced with U+FFFD, once per bad byte. The single bad byte gives one
// replacement, and the three-byte surrogate gives three.
TEST(JsonReadString, TextsWithInvalidUTF8Mended) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"v": "hello"})", true, "hello"},
      {R"({"v": ""})", true, ""},
      {R"({"v": "\u00e5\u2028"})", true, "\xC3\xA5\xE2\x80\xA8"},
      {"{\"v\": \"a\xFF"
       "b\"}",
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {"{\"v\": \"\xED\xA0\x80\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {R"({"v": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"v": 5})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ReadMember<std::optional<std::string>>(c.text, ReadOptString);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // The non-optional ReadString refuses a non-string and names the type as string.
  auto plain = ReadMember<std::string>(R"({"v": {}})", ReadString);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "cannot unmarshal object into field Rec.v of type string");
}

// Only full RFC 3339 date-times are read. "+01:00" is converted to UTC, so 10:00 becomes 09:00,
// and ".25" becomes 250,000,000 nanoseconds. A date alone, words, an empty string or a Unix number
// is refused.
TEST(JsonReadTime, OnlyRFC3339DateTimes) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<Time> want;
  } cases[] = {
      {R"({"v": "2024-03-01T10:00:00Z"})", true, FromCivilUTC(2024, 3, 1, 10)},
      {R"({"v": "2024-03-01T10:00:00.25+01:00"})", true, FromCivilUTC(2024, 3, 1, 9, 0, 0, 250'000'000)},
      {R"({"v": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"v": "2024-03-01"})", false, std::nullopt},
      {R"({"v": "yesterday"})", false, std::nullopt},
      {R"({"v": ""})", false, std::nullopt},
      {R"({"v": 1709287200})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ReadMember<std::optional<Time>>(c.text, ReadTime);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(JsonAsObject, ObjectsAndNullOnly) {
  auto obj = ParseFirst("{}");
  ASSERT_TRUE(obj);
  // The type name given to AsObject appears only in the error message.
  auto o = AsObject(*obj, "FloatValue");
  ASSERT_TRUE(o);
  EXPECT_NE(*o, nullptr);

  auto null = ParseFirst("null");
  ASSERT_TRUE(null);
  auto n = AsObject(*null, "FloatValue");
  ASSERT_TRUE(n);
  // JSON null yields success with a null pointer, while an array is an error.
  EXPECT_EQ(*n, nullptr);

  auto arr = ParseFirst("[1]");
  ASSERT_TRUE(arr);
  auto a = AsObject(*arr, "FloatValue");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "cannot unmarshal array into value of type FloatValue");
}

}  // namespace
}  // namespace modulon::json
