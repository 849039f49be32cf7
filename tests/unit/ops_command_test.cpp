// The command line beside the service: which command runs, where its text
// goes and the exit status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ops/command.h"

namespace modulon::ops {
namespace {

struct CommandRun {
  int status;
  std::string out, err;
};

CommandRun Command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  int status = RunCommand(argv, out, err);
  return {status, out.str(), err.str()};
}

TEST(RunCommand, StatusAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what stdout begins with ("" for nothing at all)
    std::string errStart;
    bool usage;  // the usage follows on stderr
  };
  const std::string usage = "usage: modulon ";
  const Case cases[] = {
      {{"--help"}, 0, usage, "", false},
      {{"-h"}, 0, usage, "", false},
      {{"canvas-config", "https://x.example"}, 0, "<?xml ", "", false},
      // The command line is right, its URL is not: the reason is enough.
      {{"canvas-config", "http://x.example"},
       2,
       "",
       "modulon canvas-config: \"http://x.example\" is not",
       false},
      {{"canvas-config"}, 2, "", "modulon canvas-config: takes one argument", true},
      {{"canvas-config", "https://x.example", "more"},
       2,
       "",
       "modulon canvas-config: takes one argument",
       true},
      {{"check", "extra"}, 2, "", "modulon check: takes no arguments", true},
      {{"bogus"}, 2, "", "modulon: unknown command \"bogus\"\n" + usage, true},
      {{"--help", "extra"}, 2, "", "modulon: unknown command \"--help\"", true},
      {{""}, 2, "", "modulon: unknown command \"\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandRun r = Command(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.outStart.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    }
    EXPECT_EQ(r.err.find(usage) != std::string::npos, c.usage) << r.err;
  }
}

TEST(RunCommand, UsageNamesEveryForm) {
  CommandRun r = Command({"--help"});
  for (const char* form : {"modulon check", "modulon canvas-config URL", "modulon --help"}) {
    EXPECT_NE(r.out.find(form), std::string::npos) << form;
  }
}

}  // namespace
}  // namespace modulon::ops
