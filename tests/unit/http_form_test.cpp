/*
 * Tests the decoding of URL-encoded text. ParseQuery splits on "&" and on the first "=",
 * percent-decodes with "+" read as a blank, keeps pair order and repeats, and fails on any bad
 * escape. ParseQueryLenient drops only the pairs that fail. ParseForm puts the body's pairs ahead
 * of the query's, but reads the body only when the method and Content-Type allow it. Values gives
 * first-value lookup and the distinct names in the order they first appear.
 */
#include <gtest/gtest.h>

#include "http/form.h"

namespace modulon::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, DecodesPairsInOrder) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // A bare name like "flag" gets an empty value, and an empty piece between two "&" yields no pair
  // at all. "k%20ey=v=w" shows that only the first "=" splits, so the value keeps the second one.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"name=J%C3%B6rgen+Svensson", {{"name", "J\xC3\xB6rgen Svensson"}}},
      {"plus=%2B&amp=%26&eq=a%3Db", {{"plus", "+"}, {"amp", "&"}, {"eq", "a=b"}}},
      {"flag&empty=&&x=1", {{"flag", ""}, {"empty", ""}, {"x", "1"}}},
      {"k%20ey=v=w", {{"k ey", "v=w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseQuery(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->pairs(), c.want);
  }
}

TEST(ParseQueryTest, MalformedPercentEncodingIsAnError) {
  // The cases cover non-hex digits, a cut-off escape, a lone "%" in a name, and a bad escape in a
  // later pair. The last one shows that one bad pair fails the whole parse even after good pairs.
  for (std::string bad : {"a=%zz", "a=%2", "%=1", "a=1&b=%G0"}) {
    auto v = ParseQuery(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_NE(v.error().message.find("invalid URL escape"), std::string::npos) << v.error().message;
  }
}

TEST(ParseQueryTest, TheLenientFormSkipsOnlyMalformedPairs) {
  // One pair has a bad value and another has a bad name, and both are dropped. The pairs around
  // them keep their order, including both "code" values.
  const Values v = ParseQueryLenient("code=c1&bad=%zz&%zz=x&state=a+b%21&code=c2");
  EXPECT_EQ(v.pairs(), (std::vector<std::pair<std::string, std::string>>{
                           {"code", "c1"}, {"state", "a b!"}, {"code", "c2"}}));
}

TEST(PercentDecodeTest, PlusIsABlankOnlyInForms) {
  // Trace with form mode on: "+" becomes a blank, "%2B" becomes "+", and "%20" becomes a blank,
  // giving "a b+ c". With form mode off the literal "+" stays.
  EXPECT_EQ(PercentDecode("a+b%2B%20c", true).value(), "a b+ c");
  EXPECT_EQ(PercentDecode("a+b%2B%20c", false).value(), "a+b+ c");
  auto bad = PercentDecode("x%4", false);
  ASSERT_FALSE(bad);
  // The message quotes the exact escape text that failed, here the two characters after the "%".
  EXPECT_EQ(bad.error().message, "invalid URL escape \"%4\"");
}

TEST(ValuesTest, GetGivesTheFirstValueAndNamesAreDistinct) {
  auto v = ParseQuery("b=1&a=2&b=3");
  ASSERT_TRUE(v.has_value());
  // "b" occurs twice, and Get answers with its first value. An absent name answers empty rather
  // than failing.
  EXPECT_EQ(v->Get("b"), "1");
  EXPECT_EQ(v->Get("missing"), "");
  EXPECT_TRUE(v->Has("a"));
  EXPECT_FALSE(v->Has("missing"));
  // Names lists each name once, in first-seen order, so "b" comes before "a".
  EXPECT_EQ(v->Names(), (std::vector<std::string_view>{"b", "a"}));
}

TEST(ParseFormTest, BodyValuesComeFirstAndOnlyFormBodiesCount) {
  struct Case {
    std::string name;
    std::string method;
    std::string content_type;
    std::string body;
    Pairs want;
  };
  // Every form case expects the body's "x=body" before the query's "x=query". The media type
  // matches without regard to case and ignores parameters after ";". PUT reads its body too, while
  // GET never does, even with a form type.
  const std::string body = "oauth_nonce=n1&x=body";
  const Case cases[] = {
      {"form post",
       "POST",
       "application/x-www-form-urlencoded",
       body,
       {{"oauth_nonce", "n1"}, {"x", "body"}, {"x", "query"}}},
      {"type with charset",
       "POST",
       "application/x-www-form-urlencoded; charset=UTF-8",
       body,
       {{"oauth_nonce", "n1"}, {"x", "body"}, {"x", "query"}}},
      {"type in capitals",
       "PUT",
       "Application/X-WWW-Form-Urlencoded",
       body,
       {{"oauth_nonce", "n1"}, {"x", "body"}, {"x", "query"}}},
      {"json body", "POST", "application/json", body, {{"x", "query"}}},
      {"multipart body", "POST", "multipart/form-data; boundary=zz", body, {{"x", "query"}}},
      {"no type", "POST", "", body, {{"x", "query"}}},
      {"GET body ignored", "GET", "application/x-www-form-urlencoded", body, {{"x", "query"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest(c.method, "/lti/launch?x=query", c.body);
    ASSERT_TRUE(r.has_value());
    // The header is set only when the case names a type, so "no type" really sends none.
    if (!c.content_type.empty()) r->headers.Set("Content-Type", c.content_type);
    auto v = ParseForm(*r);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->pairs(), c.want);
  }
}

// A malformed body or a malformed query each fails the whole ParseForm, not just its own part.
TEST(ParseFormTest, MalformedBodyOrQueryIsAnError) {
  auto bad_body = NewRequest("POST", "/x?ok=1", "a=%zz");
  ASSERT_TRUE(bad_body.has_value());
  bad_body->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_FALSE(ParseForm(*bad_body).has_value());

  auto bad_query = NewRequest("GET", "/x?a=%2");
  ASSERT_TRUE(bad_query.has_value());
  EXPECT_FALSE(ParseForm(*bad_query).has_value());
}

}  // namespace
}  // namespace modulon::http
