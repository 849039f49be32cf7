/*
 * Checks the JSON that the API model produces and accepts. Values are rendered through Write into
 * an indented json::Writer and compared with exact text, which pins down field order, which fields
 * are left out, how times and floats are printed, and how HTML-sensitive characters are escaped.
 * The Decode functions are fed request bodies, and the tests check what each accepts, what it
 * leaves unset, and the exact error text of each refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/model.h"

namespace modulon::api {
namespace {

// Works for any type that has a Write overload. If Finish fails, the test fails with the writer's
// message, and "" is returned so the caller's comparison still runs and shows the difference.
template <class T>
std::string Indented(const T& v) {
  json::Writer w(json::Writer::Style::Indented);
  Write(w, v);
  auto out = std::move(w).Finish();
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or("");
}

// The bare item shows which fields drop out: zero and empty fields are omitted, but
// activity.updated is still printed as the zero time "0001-01-01T00:00:00Z", and activity_user
// stays as an empty object. Module 2 keeps only id and name, because its empty items, false
// published and empty instruction all disappear.
TEST(ApiModel, ModuleWithEmptyAndFullItems) {
  ModuleItem bare;
  bare.ID = 11;
  bare.Title = "Intro";

  ModuleItem full;
  full.ID = 12;
  full.Title = "Lab <1> & notes";
  full.Type = "Assignment";
  full.URL = "https://canvas.test/courses/7/modules/items/12";
  full.Indent = 1;
  full.Published = true;
  full.Activity.StartDate = FromCivilUTC(2024, 3, 1);
  full.Activity.StopDate = FromCivilUTC(2024, 3, 3, 12, 30);
  full.Activity.Estimated = 1.5f;
  // 500'000'000 nanoseconds is written as "08:00:00.5Z": the fraction keeps only the digits it
  // needs.
  full.Activity.Updated = FromCivilUTC(2024, 2, 20, 8, 0, 0, 500'000'000);
  full.Activity.Visible = true;
  full.Activity.Categories = {{1, "Reading"}, {2, "Lab"}};
  // The expected text is 0.1, the shortest form of the float, and not the longer expansion that
  // the float gives when widened to double.
  full.ActivityUser.Estimated = 0.1f;
  full.ActivityUser.Imported = FromCivilUTC(2024, 2, 21);

  Module m;
  m.ID = 1;
  m.Name = "Week 1";
  m.Items = {bare, full};
  m.Published = true;
  m.Instruction = "Read first";

  EXPECT_EQ(Indented(std::vector<Module>{
                m, Module{.ID = 2, .Name = "Empty", .Items = {}, .Published = false, .Instruction = ""}}),
            R"([
  {
    "id": 1,
    "name": "Week 1",
    "items": [
      {
        "id": 11,
        "title": "Intro",
        "activity": {
          "updated": "0001-01-01T00:00:00Z"
        },
        "activity_user": {}
      },
      {
        "id": 12,
        "title": "Lab \u003c1\u003e \u0026 notes",
        "type": "Assignment",
        "url": "https://canvas.test/courses/7/modules/items/12",
        "indent": 1,
        "published": true,
        "activity": {
          "startdate": "2024-03-01T00:00:00Z",
          "stopdate": "2024-03-03T12:30:00Z",
          "estimated": 1.5,
          "updated": "2024-02-20T08:00:00.5Z",
          "visible": true,
          "categories": [
            {
              "id": 1,
              "name": "Reading"
            },
            {
              "id": 2,
              "name": "Lab"
            }
          ]
        },
        "activity_user": {
          "estimated": 0.1,
          "imported": "2024-02-21T00:00:00Z"
        }
      }
    ],
    "published": true,
    "instruction": "Read first"
  },
  {
    "id": 2,
    "name": "Empty"
  }
])");
}

TEST(ApiModel, SmallBodies) {
  // LaunchInfo writes all three fields even when they are empty or false, unlike Planning just
  // below, where an unset time gives {}.
  EXPECT_EQ(Indented(LaunchInfo{"", "", false}), R"({
  "course_code": "",
  "course_name": "",
  "is_instructor": false
})");
  EXPECT_EQ(Indented(Planning{}), "{}");
  EXPECT_EQ(Indented(Planning{FromCivilUTC(2024, 1, 2, 3, 4, 5)}), R"({
  "activated": "2024-01-02T03:04:05Z"
})");
  EXPECT_EQ(Indented(std::vector<Module>{}), "[]");
  // An empty optional writes null. A category with an empty name writes only its id.
  EXPECT_EQ(Indented(std::optional<std::vector<Category>>{}), "null");
  EXPECT_EQ(Indented(std::optional<std::vector<Category>>{std::vector<Category>{{3, ""}}}), R"([
  {
    "id": 3
  }
])");
}

// Year 10000 has no four-digit RFC 3339 form, so Write cannot render the time and Finish reports
// an error instead of text.
TEST(ApiModel, UnwritableTimeFailsTheAnswer) {
  Planning p{FromCivilUTC(10000, 1, 1)};
  json::Writer w(json::Writer::Style::Indented);
  Write(w, p);
  EXPECT_FALSE(std::move(w).Finish());
}

// Each case gives a body, whether it decodes, the expected value and the expected error. Keys
// match regardless of case ("VALUE"). A missing value, a null value or a top-level null leaves
// Value empty. Only the first of two values in a row is read. A string, or a number beyond float
// range such as 1e39, fails with a message that names the field and float32. An array or an empty
// body is refused.
TEST(ApiModel, DecodeFloatValue) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<float> want;
    std::string err;
  } cases[] = {
      {R"({"value": 2.5})", true, 2.5f, ""},
      {R"({"VALUE": 2})", true, 2.0f, ""},
      {R"({"value": null})", true, std::nullopt, ""},
      {R"({})", true, std::nullopt, ""},
      {R"({"other": "x"})", true, std::nullopt, ""},
      {"null", true, std::nullopt, ""},
      {R"({"value": 3} {"value": 4})", true, 3.0f, ""},
      {R"({"value": "abc"})", false, std::nullopt,
       "cannot unmarshal string into field FloatValue.value of type float32"},
      {R"({"value": 1e39})", false, std::nullopt,
       "cannot unmarshal number 1e+39 into field FloatValue.value of type float32"},
      {"[1]", false, std::nullopt, "cannot unmarshal array into value of type FloatValue"},
      {"", false, std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFloatValue(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->Value, c.want) << c.body;
    } else {
      EXPECT_EQ(r.error().message, c.err) << c.body;
    }
  }
}

TEST(ApiModel, DecodeOtherBodies) {
  // The key "Stop" matches regardless of case and its null leaves Stop empty. A date with no time
  // is refused, and so is a number where a time should be.
  auto ss = DecodeStartStop(R"({"start": "2024-03-01T10:00:00Z", "Stop": null})");
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->Start, FromCivilUTC(2024, 3, 1, 10));
  EXPECT_EQ(ss->Stop, std::nullopt);
  EXPECT_FALSE(DecodeStartStop(R"({"start": "2024-03-01"})"));
  EXPECT_FALSE(DecodeStartStop(R"({"stop": 5})"));

  // An empty string decodes as a present value, which is kept apart from null just below.
  auto sv = DecodeStringValue(R"({"value": ""})");
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->Value, std::optional<std::string>(""));
  auto svNull = DecodeStringValue(R"({"value": null})");
  ASSERT_TRUE(svNull);
  EXPECT_EQ(svNull->Value, std::nullopt);
  EXPECT_FALSE(DecodeStringValue(R"({"value": 1})"));

  // The name is not kept, but its type is still checked: a numeric name is refused.
  auto cat = DecodeCategory(R"({"id": 4, "name": "ignored"})");
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->ID, 4);
  EXPECT_FALSE(DecodeCategory(R"({"id": 4.5})"));
  EXPECT_FALSE(DecodeCategory(R"({"id": 4, "name": 5})"));

  // The unknown key "x" is ignored, and the missing stopdate stays "".
  auto ev = DecodeCalendarEvent(R"({"title": "T", "Description": "D", "startdate": "2024-03-01", "x": 1})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Title, "T");
  EXPECT_EQ(ev->Description, "D");
  EXPECT_EQ(ev->StartDate, "2024-03-01");
  EXPECT_EQ(ev->StopDate, "");
  EXPECT_FALSE(DecodeCalendarEvent("not json"));

  // DecodeBool reads null as false and accepts trailing text after the first value. It refuses an
  // object, a number and an empty body.
  struct BoolCase {
    std::string body;
    bool ok;
    bool want;
  } bools[] = {
      {"true", true, true},
      {"false", true, false},
      {"null", true, false},
      {" true trailing", true, true},
      {R"({"value": true})", false, false},
      {"1", false, false},
      {"", false, false},
  };
  for (const auto& c : bools) {
    auto b = DecodeBool(c.body);
    ASSERT_EQ(b.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*b, c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace modulon::api
