// The service binary's commands: what each writes where, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CommandRun {
  int exit_status = -1;
  std::string out, err;
};

// Reads the whole file into a string; when the file cannot be opened, nothing is inserted and the
// result is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with args in dir, waiting at most 30 s for it to end.
CommandRun RunBinary(const std::string& dir, std::vector<std::string> args) {
  CommandRun run;
  const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
  std::vector<char*> argv{const_cast<char*>(MODULON_BINARY)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  // In the child, the working directory changes first so that relative files such as modulon.json
  // resolve inside dir. Status 127 marks a failed chdir or execv.
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(MODULON_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  // Polls every 100 ms, at most 300 times, so about 30 s. WNOHANG keeps a binary that never ends
  // from blocking the test.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The status is still -1 when the loop ran out, so the child is killed and then reaped with a
  // blocking waitpid.
  if (run.exit_status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Both files are read only after the child has ended, so they hold everything it wrote.
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// Each test gets a new directory that mkdtemp makes by replacing the XXXXXX. TearDown removes it
// together with everything the binary wrote there.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modulon_commands_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CommandsTest, ExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string outStart, errStart;  // "" : nothing written there
  };
  const Case cases[] = {
      {{"canvas-config", "https://x.example"},
       0,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cartridge_basiclti_link ",
       ""},
      {{"canvas-config", "http://x.example"}, 2, "", "modulon canvas-config: "},
      {{"--help"}, 0, "usage: modulon ", ""},
      {{"-h"}, 0, "usage: modulon ", ""},
      {{"bogus"}, 2, "", "modulon: unknown command \"bogus\"\nusage: modulon "},
      // No modulon.json in the directory: one error line, exit status 1.
      {{"check"}, 1, "error   modulon.json: open modulon.json: no such file or directory\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandRun run = RunBinary(dir_, c.args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    if (c.outStart.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
    }
  }
  // The configuration is the whole document.
  CommandRun xml = RunBinary(dir_, {"canvas-config", "https://x.example"});
  // The second run checks what the prefix in the table cannot: the document's closing tag, and the
  // launch URL built from the base URL plus /lti/launch.
  EXPECT_TRUE(xml.out.ends_with("</cartridge_basiclti_link>\n")) << xml.out;
  EXPECT_NE(xml.out.find("<blti:launch_url>https://x.example/lti/launch</blti:launch_url>"),
            std::string::npos);
}

}  // namespace
