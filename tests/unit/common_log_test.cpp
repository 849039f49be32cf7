/*
 * Checks that each Log call reaches the test sink as one line, with a date and time prefix and
 * with the message's quotes and line breaks escaped, so one call can never yield two lines.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log.h"

namespace modulon {
namespace {

TEST(Log, PrefixAndOneLinePerCall) {
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  Log("plain");
  Log("client sent \"a\nforged\r\nline\"");
  SetLogSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain\n)")))
      << lines[0];
  // substr(20) skips the 19-character "YYYY/MM/DD HH:MM:SS" prefix and the space after it.
  EXPECT_EQ(lines[1].substr(20), "client sent \"a\\nforged\\r\\nline\"\n");
}

}  // namespace
}  // namespace modulon
