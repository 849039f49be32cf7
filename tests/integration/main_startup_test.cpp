#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct ServiceRun {
  int exit_status = -1;
  std::vector<std::string> lines;  // standard error, date and time removed
  std::string raw;
};

// Runs the service binary in dir, waiting a bounded time for it to end.
ServiceRun RunService(const std::string& dir) {
  ServiceRun run;
  std::string err_path = dir + "/stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    execl(MODULON_BINARY, MODULON_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (run.exit_status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  run.raw = ss.str();
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::istringstream lines(run.raw);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    run.lines.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "UNPREFIXED: " + line);
  }
  return run;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modulon_startup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The datastore opens before the server starts; point it at the test
  // database when there is one, so that the certificate is what fails.
  static std::string DBURN() {
    const char* sock = std::getenv("MODULON_TEST_MYSQL_SOCKET");
    return sock ? std::string("modulon:modulon@unix(") + sock + ")/mysql" : "";
  }

  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/modulon.json") << text; }

  std::string dir_;
};

TEST_F(StartupTest, ExitStatusAndTheOneLogLine) {
  struct Case {
    std::string name;
    std::string config;  // "-" for no file
    int exit_status;
    std::vector<std::string> lines;
  };
  const std::string https = R"("oauth": {"consumer_key": "k", "consumer_secret": "s"}, )"
                            R"("https": {"cert_path": "missing-cert.pem", "key_path": "missing-key.pem"})";
  const std::string key = std::string(64, 'b');
  const std::string db = R"("db": {"urn": ")" + DBURN() + R"(", "token_key": ")" + key + R"("})";
  const std::string db_without_key = R"("db": {"urn": ")" + DBURN() + R"("})";
  const std::string db_bad_key = R"("db": {"urn": ")" + DBURN() + R"(", "token_key": "abc"})";
  const std::string db_zero_key =
      R"("db": {"urn": ")" + DBURN() + R"(", "token_key": ")" + std::string(64, '0') + R"("})";
  const std::string salt = R"("session": {"salt": "0123456789abcdef"})";
  const std::string cert_error = "open missing-cert.pem: no such file or directory";
  const Case cases[] = {
      {"no configuration file",
       "-",
       1,
       {"error reading config file: open modulon.json: no such file or directory"}},
      {"malformed configuration",
       "{\"https\": ",
       1,
       {"error reading config file: config: unexpected end of input"}},
      {"port as a number",
       R"({"hostport": {"port": 443}, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: config: cannot use a JSON number as hostport.port, want a string"}},
      {"consumer key absent",
       R"({"oauth": {"consumer_secret": "s"}, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: oauth.consumer_key is missing"}},
      // An empty secret would make "&" the signing key of every launch.
      {"consumer secret empty",
       R"({"oauth": {"consumer_key": "k", "consumer_secret": ""}, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: oauth.consumer_secret is missing"}},
      {"consumer secret misspelled",
       R"({"oauth": {"consumer_key": "k", "consumer_secrte": "s"}, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: oauth.consumer_secret is missing"}},
      {"token key of the example file",
       "{" + https + "," + db_zero_key + "," + salt + "}",
       1,
       {"error reading config file: db.token_key is all zeros, the example's placeholder: set a random key "
        "(openssl rand -hex 32)"}},
      {"the example file unchanged",
       "-example",
       1,
       {"error reading config file: oauth.consumer_secret is missing"}},
      {"salt absent",
       "{" + https + "," + db + "}",
       1,
       {"error reading config file: session.salt is missing"}},
      {"salt empty",
       "{" + https + "," + db + R"(, "session": {"salt": ""}})",
       1,
       {"error reading config file: session.salt is missing"}},
      {"certificate missing",
       "{" + https + "," + db + R"(, "session": {"salt": "0123456789abcdef"}})",
       0,
       {cert_error}},
      {"short salt warns, then the certificate fails",
       "{" + https + "," + db + R"(, "session": {"salt": "abcd"}, "hostport": {"port": "8443"}})",
       0,
       {"warning: session.salt is shorter than 16 characters: session identifiers can be guessed",
        cert_error}},
      {"no token key warns, then the certificate fails",
       "{" + https + "," + db_without_key + R"(, "session": {"salt": "0123456789abcdef"}})",
       0,
       {"warning: db.token_key is not set: Canvas tokens are stored in the database in plain text",
        cert_error}},
      {"ops listener address without a port",
       "{" + https + "," + db + R"(, "session": {"salt": "0123456789abcdef"}, "ops": {"listen": "127.0.0.1"}})",
       1,
       {"failed to start the ops listener: missing port in address 127.0.0.1"}},
      {"ops listener address not an address",
       "{" + https + "," + db + R"(, "session": {"salt": "0123456789abcdef"}, "ops": {"listen": "nowhere:9090"}})",
       1,
       {"failed to start the ops listener: listen tcp nowhere:9090: Invalid argument"}},
      {"token key not 64 hexadecimal digits",
       "{" + https + "," + db_bad_key + R"(, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: db.token_key must be 64 hexadecimal digits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/modulon.json");
    if (c.config == "-example") {
      fs::copy_file(MODULON_SOURCE_DIR "/modulon.example.json", dir_ + "/modulon.json");
    } else if (c.config != "-") {
      WriteConfig(c.config);
    }
    ServiceRun run = RunService(dir_);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.raw;
    EXPECT_EQ(run.lines, c.lines) << run.raw;
  }
}

TEST_F(StartupTest, UnreachableDatabaseEndsStartUpWithStatusOne) {
  WriteConfig(R"({"oauth": {"consumer_key": "k", "consumer_secret": "s"},)"
              R"( "db": {"urn": "modulon:modulon@unix()" +
              dir_ + R"(/no.sock)/modulon", "token_key": ")" + std::string(64, 'b') +
              R"("}, "session": {"salt": "0123456789abcdef"}})");
  ServiceRun run = RunService(dir_);
  EXPECT_EQ(run.exit_status, 1) << run.raw;
  ASSERT_EQ(run.lines.size(), 1u) << run.raw;
  EXPECT_EQ(run.lines[0].rfind("failed to open datastore: ", 0), 0u) << run.raw;
}

}  // namespace
