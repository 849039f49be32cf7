/*
 * Starts the service binary with no arguments in a temporary directory and checks its exit status
 * and what it writes to standard error: for bad configurations, an unreachable datastore and stop
 * signals. StartService forks and execs it; WaitService polls for its end and kills it after about
 * 30 s; RunService chains the two. WaitService also strips the date-and-time prefix from each
 * line, so the tests can compare lines exactly. The signal test also talks TLS to port 443 and
 * plain HTTP to the ops listener. It skips when no test database socket is set or port 443 cannot
 * be bound.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "httpclient/httpclient.h"
#include "tls/tls_client.h"

namespace {

namespace fs = std::filesystem;

// lines holds one entry per line of standard error. A line without the date-and-time prefix is
// kept with "UNPREFIXED: " in front, so it fails any exact comparison. raw keeps the untouched
// text for failure messages.
struct ServiceRun {
  int exit_status = -1;
  std::vector<std::string> lines;  // standard error, date and time removed
  std::string raw;
};

// Starts the service binary in dir, its standard error to dir/stderr.txt.
pid_t StartService(const std::string& dir) {
  std::string err_path = dir + "/stderr.txt";
  pid_t pid = fork();
  // In the child, only standard error is redirected, and execl passes the binary's path as argv[0]
  // with no other argument. Status 127 marks a failed chdir or exec.
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    execl(MODULON_BINARY, MODULON_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits a bounded time for the service started in dir to end (then kills it).
ServiceRun WaitService(pid_t pid, const std::string& dir) {
  ServiceRun run;
  int status = 0;
  // Polls every 100 ms, at most 300 times (about 30 s), without blocking.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The status is still -1 when the wait ran out: the process is killed and reaped before its
  // output is read.
  if (run.exit_status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(dir + "/stderr.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  run.raw = ss.str();
  // The regex is static, so it is compiled once. A line of the form "<date> <time> warning: x"
  // becomes "warning: x".
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::istringstream lines(run.raw);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    run.lines.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "UNPREFIXED: " + line);
  }
  return run;
}

// Runs the service binary in dir, waiting a bounded time for it to end.
ServiceRun RunService(const std::string& dir) { return WaitService(StartService(dir), dir); }

// Each test gets a new mkdtemp directory, which serves as the service's working directory.
// TearDown removes the directory with every file the service or the test wrote.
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
    // When the variable names a socket, this gives "modulon:modulon@unix(<socket>)/mysql";
    // otherwise it gives an empty URN.
    const char* sock = std::getenv("MODULON_TEST_MYSQL_SOCKET");
    return sock ? std::string("modulon:modulon@unix(") + sock + ")/mysql" : "";
  }

  // The temporary ofstream truncates modulon.json, and it flushes and closes the file at the end
  // of the statement, before the service is started.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/modulon.json") << text; }

  std::string dir_;
};

// Each case rebuilds modulon.json and runs a new service. Both the exit status and the whole list
// of stripped lines, in order, must match.
TEST_F(StartupTest, ExitStatusAndTheOneLogLine) {
  struct Case {
    std::string name;
    std::string config;  // "-" for no file
    int exit_status;
    std::vector<std::string> lines;
  };
  // The certificate and key paths name files that do not exist. A configuration that passes every
  // check therefore ends at opening the certificate, which the table expects to give status 0 and
  // cert_error.
  const std::string https = R"("oauth": {"consumer_key": "k", "consumer_secret": "s"}, )"
                            R"("https": {"cert_path": "missing-cert.pem", "key_path": "missing-key.pem"})";
  // Sixty-four 'b' characters form a key of 64 hexadecimal digits, which the service accepts.
  const std::string key = std::string(64, 'b');
  const std::string db = R"("db": {"urn": ")" + DBURN() + R"(", "token_key": ")" + key + R"("})";
  const std::string db_without_key = R"("db": {"urn": ")" + DBURN() + R"("})";
  // "abc" is too short, which gives the "must be 64 hexadecimal digits" case.
  const std::string db_bad_key = R"("db": {"urn": ")" + DBURN() + R"(", "token_key": "abc"})";
  const std::string db_zero_key =
      R"("db": {"urn": ")" + DBURN() + R"(", "token_key": ")" + std::string(64, '0') + R"("})";
  // A salt of exactly 16 characters: the "short salt" case shows that a shorter one draws a
  // warning.
  const std::string salt = R"("session": {"salt": "0123456789abcdef"})";
  const std::string cert_error = "open missing-cert.pem: no such file or directory";
  // Configuration errors and ops listener failures give status 1 and a single line. Warnings come
  // before cert_error and are checked in that order.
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
       "{" + https + "," + db +
           R"(, "session": {"salt": "0123456789abcdef"}, "ops": {"listen": "127.0.0.1"}})",
       1,
       {"failed to start the ops listener: missing port in address 127.0.0.1"}},
      {"ops listener address not an address",
       "{" + https + "," + db +
           R"(, "session": {"salt": "0123456789abcdef"}, "ops": {"listen": "nowhere:9090"}})",
       1,
       {"failed to start the ops listener: listen tcp nowhere:9090: Invalid argument"}},
      {"token key not 64 hexadecimal digits",
       "{" + https + "," + db_bad_key + R"(, "session": {"salt": "0123456789abcdef"}})",
       1,
       {"error reading config file: db.token_key must be 64 hexadecimal digits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's configuration from leaking into the next.
    // fs::remove returns false without throwing when the file is absent.
    fs::remove(dir_ + "/modulon.json");
    // "-example" copies the example file from the source tree unchanged; "-" leaves no file at
    // all.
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
  // The URN points at a socket path inside the empty temporary directory, so opening the datastore
  // fails before the server starts.
  WriteConfig(R"({"oauth": {"consumer_key": "k", "consumer_secret": "s"},)"
              R"( "db": {"urn": "modulon:modulon@unix()" +
              dir_ + R"(/no.sock)/modulon", "token_key": ")" + std::string(64, 'b') +
              R"("}, "session": {"salt": "0123456789abcdef"}})");
  ServiceRun run = RunService(dir_);
  EXPECT_EQ(run.exit_status, 1) << run.raw;
  ASSERT_EQ(run.lines.size(), 1u) << run.raw;
  // rfind at position 0 tests for a prefix. Only the beginning of the message is fixed here; the
  // rest is not checked.
  EXPECT_EQ(run.lines[0].rfind("failed to open datastore: ", 0), 0u) << run.raw;
}

// A loopback port free a moment ago, for the operator's listener.
uint16_t FreePort() {
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back
  // before the socket is closed. The result is 0 when either call fails. Another process can take
  // the port between the close and the service's start.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The service binds port 443: empty when this process can bind it too, else why not.
std::string Port443Unavailable() {
  // SO_REUSEADDR keeps a socket lingering from an earlier run from making bind fail. The errno
  // text returned on failure is what the skip message shows.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) why = std::strerror(errno);
  ::close(fd);
  return why;
}

// SIGTERM or SIGINT: the listener closes, a request in progress is answered
// and the service exits 0 with one line saying so; a second signal during
// the wait ends it at once with 128 + its number.
TEST_F(StartupTest, StopSignalsLetTheRequestInProgressFinish) {
  // The datastore must open before the listener starts, so without a test database the service
  // could never answer.
  if (DBURN().empty())
    GTEST_SKIP() << "MODULON_TEST_MYSQL_SOCKET is not set: the service needs its datastore";
  if (auto why = Port443Unavailable(); !why.empty()) {
    GTEST_SKIP() << "port 443 cannot be bound here (" << why << "): the service always listens on it";
  }
  // The self-signed certificate and its key are written into the directory. Their paths serve both
  // the service's https settings and the client's CA file.
  auto cert = modulon::testing::WriteSelfSignedCert(dir_);
  ASSERT_TRUE(cert.has_value()) << cert.error().message;
  const uint16_t opsPort = FreePort();
  // FreePort returns 0 when it could not find a port.
  ASSERT_NE(opsPort, 0);
  WriteConfig(R"({"oauth": {"consumer_key": "k", "consumer_secret": "s"}, "https": {"cert_path": ")" +
              cert->cert + R"(", "key_path": ")" + cert->key + R"("}, "db": {"urn": ")" + DBURN() +
              R"(", "token_key": ")" + std::string(64, 'b') +
              R"("}, "session": {"salt": "0123456789abcdef"}, "ops": {"listen": "127.0.0.1:)" +
              std::to_string(opsPort) + R"("}})");
  modulon::testing::TlsClient::Options tls;
  tls.caFile = cert->cert;
  tls.timeout_seconds = 10;

  // With second set to 0, the pending request is completed after the first signal, and the service
  // is expected to exit 0 with a "stopped on" line. Otherwise a second signal arrives while the
  // request is still open.
  struct Case {
    std::string name;
    int first;
    int second;  // 0: none; the request in progress is finished instead
    int exit_status;
    std::string last_line;  // "" for none of the stop lines
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 0, 0, "stopped on SIGTERM: every request finished"},
      {"SIGINT", SIGINT, 0, 0, "stopped on SIGINT: every request finished"},
      {"SIGTERM, then SIGINT while a request is in progress", SIGTERM, SIGINT, 128 + SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts a new process in the same directory, with the same configuration and ops
    // port.
    const pid_t pid = StartService(dir_);
    bool answering = false;
    // Readiness needs a full response to a GET, not just a TCP connect. There are at most 100
    // tries, 100 ms apart.
    for (int i = 0; i < 100 && !answering; ++i) {
      modulon::testing::TlsClient probe;
      answering = probe.Connect(443, tls) && probe.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") &&
                  probe.ReadResponse().has_value();
      if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If the service never answered, it is killed and its standard error is collected for the
    // failure message. FAIL then ends the test.
    if (!answering) {
      kill(pid, SIGKILL);
      ServiceRun run = WaitService(pid, dir_);
      FAIL() << "the service never answered on port 443: " << run.raw;
    }
    // The operator's listener beside it: alive, ready, and the probes above
    // counted under the route that took them (this directory has no front end: 404).
    modulon::httpclient::Client plain;
    for (const char* path : {"/livez", "/readyz", "/metrics"}) {
      modulon::httpclient::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(opsPort) + path;
      auto res = plain.Do(req);
      ASSERT_TRUE(res.has_value()) << path << ": " << res.error().message;
      EXPECT_EQ(res->status, 200) << path << ": " << res->body;
      if (std::string_view(path) == "/metrics") {
        EXPECT_NE(res->body.find("modulon_http_requests_total{route=\"/*\",method=\"GET\",status=\"404\"} "),
                  std::string::npos)
            << res->body;
        EXPECT_NE(res->body.find("modulon_db_connections{state=\"idle\"}"), std::string::npos) << res->body;
      } else {
        EXPECT_EQ(res->body, "ok\n");
      }
    }

    // A request whose body has yet to come; the interim answer shows that
    // the service has read its header block.
    auto pending = std::make_unique<modulon::testing::TlsClient>();
    // pending lives on the heap so that the test can close its connection at a chosen moment with
    // reset.
    ASSERT_TRUE(pending->Connect(443, tls).has_value());
    // With Content-Length 4 and Expect: 100-continue, the service answers 100 once it has read the
    // header block, while the body is still unsent. This keeps the request in progress across the
    // signal.
    ASSERT_TRUE(pending
                    ->Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                           "Expect: 100-continue\r\n\r\n")
                    .has_value());
    auto interim = pending->ReadResponse();
    ASSERT_TRUE(interim.has_value()) << interim.error().message;
    ASSERT_EQ(interim->status, 100);

    // The signal is sent only after the interim answer, so the request is known to be in progress
    // when the signal arrives.
    ASSERT_EQ(kill(pid, c.first), 0);
    // Once new connections are refused, the first signal has been taken.
    bool refused = false;
    // A TCP connect that fails shows that the listener has closed. Polling makes at most 100
    // tries, 50 ms apart.
    for (int i = 0; i < 100 && !refused; ++i) {
      modulon::testing::TlsClient probe;
      refused = !probe.ConnectTcp(443, 5).has_value();
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(refused);
    if (c.second != 0) {
      // pending stays open until the service has ended: its end would end the drain.
      ASSERT_EQ(kill(pid, c.second), 0);
    } else {
      // "data" is exactly the 4 bytes that Content-Length announced, which completes the request.
      // Its answer must carry Connection: close, and the service must then close the connection.
      ASSERT_TRUE(pending->Send("data").has_value());
      auto res = pending->ReadResponse();
      ASSERT_TRUE(res.has_value()) << res.error().message;
      EXPECT_EQ(res->headers["connection"], "close");
      EXPECT_TRUE(pending->WaitClosed());
    }
    if (c.second == 0) pending.reset();  // the service's TLS close waits for this side's end
    // In the second-signal case, pending is still open here; it is destroyed only at the end of
    // the loop iteration.
    ServiceRun run = WaitService(pid, dir_);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.raw;
    ASSERT_FALSE(run.lines.empty()) << run.raw;
    // When no stop line is expected, no line may begin with "stopped on". Otherwise the last line
    // must match exactly.
    if (c.last_line.empty()) {
      for (const auto& line : run.lines) EXPECT_FALSE(line.starts_with("stopped on")) << run.raw;
    } else {
      EXPECT_EQ(run.lines.back(), c.last_line) << run.raw;
    }
  }
}

}  // namespace
