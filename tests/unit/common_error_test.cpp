/*
 * Checks Wrap: it puts the context and a colon-space before an error's message and leaves its kind
 * and code as they were. Because of that, callers further up can still test the kind after several
 * layers of wrapping through Result and Status. Fail built from plain text gives kind Other and
 * code 0.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace modulon {
namespace {

// Sets the numeric code on a copy, so a case can carry a database error number for Wrap to keep.
Error WithCode(Error e, unsigned code) {
  e.code = code;
  return e;
}

// Wrap adds context to the message and nothing else: callers further up still
// tell the error apart by its kind (and a database error by its number).
TEST(WrapTest, KeepsKindAndCodeAndPrefixesTheMessage) {
  struct Case {
    const char* name;
    Error cause;
    std::string context;
    std::string want;
  } cases[] = {
      {"no result", ErrNoResult(), "failed to fetch token", "failed to fetch token: no result found"},
      {"refused grant", Error(ErrorKind::InvalidGrant, R"(oauth2: "invalid_grant")"), R"(post "https://c/t")",
       R"(post "https://c/t": oauth2: "invalid_grant")"},
      {"database error", WithCode(Error("Error 1146 (42S02): Table 'x.tokens' doesn't exist"), 1146),
       "failed to save token in database",
       "failed to save token in database: Error 1146 (42S02): Table 'x.tokens' doesn't exist"},
      {"empty cause", Error(""), "ctx", "ctx: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty cause still gets the separator, giving ctx followed by colon and space.
    std::unexpected<Error> got = Wrap(c.cause, c.context);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().kind, c.cause.kind);
    EXPECT_EQ(got.error().code, c.cause.code);
  }
}

TEST(WrapTest, WrappedNoResultIsStillNoResultThroughResults) {
  auto lookup = []() -> Result<int> { return std::unexpected(ErrNoResult()); };
  auto caller = [&]() -> Result<int> {
    auto r = lookup();
    if (!r) return Wrap(r.error(), "failed to fetch planning for course 9");
    return r;
  };
  auto outer = [&]() -> Status {
    // Prefixes stack with the outermost first, so the message reads from API.Planning down to the
    // original text.
    if (auto r = caller(); !r) return Wrap(r.error(), "API.Planning");
    return {};
  };
  Status st = outer();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NoResult));
  EXPECT_EQ(st.error().message, "API.Planning: failed to fetch planning for course 9: no result found");
}

TEST(WrapTest, FailFromTextIsOtherWithoutCode) {
  std::unexpected<Error> e = Fail("plain");
  EXPECT_EQ(e.error().kind, ErrorKind::Other);
  EXPECT_EQ(e.error().code, 0u);
  EXPECT_EQ(Wrap(e.error(), "ctx").error().kind, ErrorKind::Other);
}

}  // namespace
}  // namespace modulon
