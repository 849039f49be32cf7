// `modulon check` against a real setup: certificate files, the test MariaDB
// and the fake Canvas behind TLS on loopback, then one fault at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakecanvas/fake_canvas.h"
#include "http/server.h"
#include "mariadb/fixture.h"
#include "ops/check.h"
#include "tls/tls_client.h"

namespace modulon::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every secret of the configuration below; none may appear in the output.
constexpr char kConsumerSecret[] = "consumer-secret-4b1d9e";
constexpr char kClientSecret[] = "client-secret-8c2f7a";
constexpr char kSalt[] = "salt-5e0a31c7d9b2f468";
// 64 characters, all hexadecimal; the malformed-key case drops the first two and appends "zz", so
// the length stays 64 and only the digits are wrong.
constexpr char kTokenKey[] = "3f8a1c2e4b6d7f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";
// It reaches the configuration only through the two faulty database addresses built in
// EachFaultIsItsOneErrorLine, and the output must not print it even then.
constexpr char kDBPassword[] = "db-password-77e3c1";

// A loopback port on which nothing listens.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back which
  // one. Closing the socket leaves nothing listening there, so connections to that port are
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Splits on newlines. A trailing newline adds no empty last line, because getline fails at the end
// of input.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The level and subject of each line: "error   key".
std::vector<std::string> Heads(const std::string& text) {
  std::vector<std::string> heads;
  // The output pads the level to eight characters, so "ok      tables: all 7 present" gives "ok
  // tables". A line with no colon is kept whole, since find returns npos.
  for (const auto& line : Lines(text)) heads.push_back(line.substr(0, line.find(':')));
  return heads;
}

std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> errors;
  for (const auto& line : Lines(text)) {
    if (line.starts_with("error")) errors.push_back(line);
  }
  return errors;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory and replaces the six X's in place, so tmpl holds the real path
    // afterwards.
    char tmpl[] = "/tmp/modulon_check_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"good", "other", "expired", "soon"}) fs::create_directory(dir_ + "/" + sub);
    // The last argument is how long the certificate stays valid from now: 90 days for good and
    // other, 30 minutes in the past for expired, and 10 days for soon, which is inside the check's
    // 30-day warning.
    auto good = testing::WriteSelfSignedCert(dir_ + "/good", 90 * 24h);
    auto other = testing::WriteSelfSignedCert(dir_ + "/other", 90 * 24h);
    auto expired = testing::WriteSelfSignedCert(dir_ + "/expired", -30min);
    auto soon = testing::WriteSelfSignedCert(dir_ + "/soon", 10 * 24h);
    ASSERT_TRUE(good && other && expired && soon);
    good_ = *good;
    other_ = *other;
    expired_ = *expired;
    soon_ = *soon;

    // The fake Canvas's answers, over TLS with the good certificate.
    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    // Port 0 takes any free port; server_->port() reports the one bound once Listen succeeds.
    opts.port = 0;
    opts.certPath = good_.cert;
    opts.keyPath = good_.key;
    // Each request is copied into a RecordedRequest and answered by the fake Canvas, which also
    // records it so tests can count what the check asked.
    server_ = std::make_unique<http::Server>(opts, [this](http::Request& req, http::ResponseWriter& w) {
      testing::RecordedRequest rec;
      rec.method = req.method;
      rec.target = req.target;
      rec.body = req.body;
      auto reply = canvas_.Handle(rec);
      for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
      w.WriteHeader(reply.status);
      w.Write(reply.body);
    });
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
    const std::string origin = "https://localhost:" + std::to_string(server_->port());

    dbName_ = testing::TestDatabaseName("check");
    const std::string dsn = testing::FreshDatabase(dbName_);
    // An empty DSN means the test database could not be created, and every later database check
    // would fail for that reason alone.
    ASSERT_FALSE(dsn.empty());

    conf_.OAuth.ConsumerKey = "modulon-consumer";
    conf_.OAuth.ConsumerSecret = kConsumerSecret;
    conf_.HTTPS.CertPath = good_.cert;
    conf_.HTTPS.KeyPath = good_.key;
    conf_.Canvas.BaseURL = origin + "/api/v1";
    conf_.Canvas.ClientID = "client-id";
    conf_.Canvas.ClientSecret = kClientSecret;
    conf_.Canvas.AuthURL = origin + "/login/oauth2/auth";
    conf_.Canvas.TokenURL = origin + "/login/oauth2/token";
    // The URL must use https and end in /lti/checkOAuth2; the two redirect cases below each break
    // one of these rules.
    conf_.Canvas.RedirectURL = "https://modulon.example.edu/lti/checkOAuth2";
    conf_.DB.URN = dsn;
    conf_.DB.TokenKey = kTokenKey;
    conf_.Session.Salt = kSalt;

    // Canvas's certificate is trusted as a private CA would be.
    httpclient::Options trust;
    // The good certificate is self-signed and so is its own issuer; naming it as the CA file lets
    // the client verify the fake Canvas.
    trust.caFile = good_.cert;
    trust.connectTimeout = 5s;
    trust.requestTimeout = 5s;
    env_.http = std::make_shared<httpclient::Client>(trust);
    env_.timeout = 5s;
  }

  void TearDown() override {
    // Stop makes Serve return, so the join cannot wait forever. server_ is null if SetUp failed
    // before creating it.
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    fs::remove_all(dir_);
  }

  // Check writes its report into out and returns whether it passed. The report is the return
  // value, and the verdict comes back through ok.
  std::string Run(const config::Config& conf, bool* ok) {
    std::ostringstream out;
    *ok = Check(conf, out, env_);
    return out.str();
  }

  static void ExpectNoSecrets(const std::string& out) {
    for (const char* secret : {kConsumerSecret, kClientSecret, kSalt, kTokenKey, kDBPassword}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
    }
  }

  std::string dir_;
  testing::CertFiles good_, other_, expired_, soon_;
  testing::FakeCanvas canvas_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string dbName_;
  config::Config conf_;
  CheckEnv env_;
};

TEST_F(CheckTest, GoodSetupPassesEveryCheck) {
  bool ok = false;
  const std::string out = Run(conf_, &ok);
  EXPECT_TRUE(ok) << out;
  // Thirteen lines in a fixed order: the settings first, then the files, the database and Canvas.
  EXPECT_EQ(Heads(out),
            (std::vector<std::string>{
                "ok      oauth.consumer_key", "ok      oauth.consumer_secret", "ok      canvas.client_id",
                "ok      canvas.client_secret", "ok      session.salt", "ok      db.token_key",
                "ok      certificate", "ok      key", "ok      database", "ok      tables",
                "ok      canvas.base_url", "ok      canvas.token_url", "ok      canvas.redirect_url"}))
      << out;
  EXPECT_NE(out.find("ok      certificate: CN=localhost, expires "), std::string::npos) << out;
  // 90 days from when the certificate was made, less the seconds since.
  EXPECT_TRUE(out.find(", 89 days left\n") != std::string::npos ||
              out.find(", 90 days left\n") != std::string::npos)
      << out;
  // Seven tables are expected; the two-tables case below drops two of them and expects them listed
  // by name.
  EXPECT_NE(out.find("ok      tables: all 7 present\n"), std::string::npos) << out;
  // Canvas was asked, and answered: any status shows it reachable.
  EXPECT_EQ(canvas_.Requests("GET", "/api/v1").size(), 1u);
  // Only one GET each reaches the API base and the token endpoint.
  EXPECT_EQ(canvas_.Requests("GET", "/login/oauth2/token").size(), 1u);
  ExpectNoSecrets(out);
}

// Each fault gives its one error line; everything else still passes.
TEST_F(CheckTest, EachFaultIsItsOneErrorLine) {
  // Taken once and reused for the case that needs Canvas to be unreachable.
  const std::string closedCanvas = "https://localhost:" + std::to_string(ClosedPort());
  // The good DSN, kept so the wrong-password case can edit a copy of it.
  const std::string dbDSN = conf_.DB.URN;
  struct Case {
    std::string name;
    std::function<void(config::Config&)> fault;
    std::string line;  // the start of the one error line
  };
  const Case cases[] = {
      {"key of another certificate", [&](config::Config& c) { c.HTTPS.KeyPath = other_.key; },
       "error   key: " + other_.key + " does not belong to the certificate in " + good_.cert},
      {"expired certificate",
       [&](config::Config& c) {
         c.HTTPS.CertPath = expired_.cert;
         c.HTTPS.KeyPath = expired_.key;
       },
       "error   certificate: CN=localhost, expired "},
      {"certificate file missing", [&](config::Config& c) { c.HTTPS.CertPath = dir_ + "/none.pem"; },
       "error   certificate: cannot read " + dir_ + "/none.pem: No such file or directory"},
      {"key file holds a certificate", [&](config::Config& c) { c.HTTPS.KeyPath = good_.cert; },
       "error   key: " + good_.cert + " holds no unencrypted PEM private key"},
      {"database unreachable",
       [&](config::Config& c) {
         // The closed port makes the connection fail. The password is put in so the test can
         // confirm the error line does not echo it.
         c.DB.URN =
             std::string("modulon:") + kDBPassword + "@tcp(127.0.0.1:" + std::to_string(ClosedPort()) + ")/x";
       },
       "error   database: database x at 127.0.0.1:"},
      {"database password wrong",
       [&](config::Config& c) {
         c.DB.URN = dbDSN;
         // "modulon:modulon@" is 16 characters, the user and password in the DSN that
         // FreshDatabase returns. Swapping in kDBPassword keeps the address and changes only the
         // password.
         c.DB.URN.replace(c.DB.URN.find("modulon:modulon@"), 16, std::string("modulon:") + kDBPassword + "@");
       },
       "error   database: database " + dbName_ + " through socket "},
      {"two tables missing",
       [&](config::Config&) { testing::ExecSQL(dbName_, "DROP TABLE activity_user, planning"); },
       "error   tables: missing activity_user, planning (load db/schema.sql)"},
      {"Canvas unreachable", [&](config::Config& c) { c.Canvas.BaseURL = closedCanvas + "/api/v1"; },
       "error   canvas.base_url: unreachable: "},
      {"Canvas over plain HTTP", [&](config::Config& c) { c.Canvas.TokenURL = canvas_.token_url(); },
       "error   canvas.token_url: \"" + canvas_.token_url() + "\": not an https URL"},
      {"redirect_url to the launch",
       [&](config::Config& c) { c.Canvas.RedirectURL = "https://modulon.example.edu/lti/launch"; },
       "error   canvas.redirect_url: \"https://modulon.example.edu/lti/launch\" does not end in "
       "/lti/checkOAuth2"},
      {"redirect_url over http",
       [&](config::Config& c) { c.Canvas.RedirectURL = "http://modulon.example.edu/lti/checkOAuth2"; },
       "error   canvas.redirect_url: \"http://modulon.example.edu/lti/checkOAuth2\": not an https URL"},
      {"token key malformed",
       [&](config::Config& c) { c.DB.TokenKey = std::string(kTokenKey).substr(2) + "zz"; },
       "error   db.token_key: must be 64 hexadecimal digits"},
      {"consumer secret missing", [&](config::Config& c) { c.OAuth.ConsumerSecret.clear(); },
       "error   oauth.consumer_secret: not set"},
      {"salt missing", [&](config::Config& c) { c.Session.Salt.clear(); }, "error   session.salt: not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good configuration, so one fault never carries into the next case.
    config::Config conf = conf_;
    c.fault(conf);
    bool ok = true;
    const std::string out = Run(conf, &ok);
    EXPECT_FALSE(ok) << out;
    const auto errors = ErrorLines(out);
    // ASSERT ends the whole loop at the first case with zero or several errors, before errors[0]
    // is read.
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_TRUE(errors[0].starts_with(c.line)) << errors[0];
    ExpectNoSecrets(out);
    // The two-tables case drops tables from the shared database. Recreating it after every case
    // keeps the tables check passing for the cases that follow.
    testing::FreshDatabase(dbName_);  // the tables back for the next case
    // The malformed key is as secret as a good one.
    if (conf.DB.TokenKey != kTokenKey) {
      EXPECT_EQ(out.find(conf.DB.TokenKey), std::string::npos) << out;
    }
  }
}

// A TLS failure is no answer: Canvas's certificate must verify.
TEST_F(CheckTest, CanvasWithAnUntrustedCertificateIsUnreachable) {
  // Without caFile, the self-signed certificate of the fake Canvas does not verify.
  env_.http = std::make_shared<httpclient::Client>();  // the system's CAs only
  bool ok = true;
  const std::string out = Run(conf_, &ok);
  EXPECT_FALSE(ok);
  const auto errors = ErrorLines(out);
  // The two URLs on the fake's origin fail, base_url and then token_url, while redirect_url still
  // passes.
  ASSERT_EQ(errors.size(), 2u) << out;
  EXPECT_TRUE(errors[0].starts_with("error   canvas.base_url: unreachable: ")) << out;
  EXPECT_TRUE(errors[1].starts_with("error   canvas.token_url: unreachable: ")) << out;
  // The handshake fails before any request is sent, so the fake Canvas records nothing.
  EXPECT_TRUE(canvas_.Requests().empty());
}

// Warnings leave the check passing.
TEST_F(CheckTest, WarningsAreNoErrors) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"certificate ends within 30 days",
       [&](config::Config& c) {
         c.HTTPS.CertPath = soon_.cert;
         c.HTTPS.KeyPath = soon_.key;
       },
       "warning certificate: CN=localhost, expires "},
      {"no token key", [](config::Config& c) { c.DB.TokenKey.clear(); },
       "warning db.token_key: not set: Canvas tokens are stored in the database in plain text"},
      {"short salt", [](config::Config& c) { c.Session.Salt = "short-salt"; },
       "warning session.salt: set, but shorter than 16 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf = conf_;
    c.change(conf);
    // Starts false so that a passing verdict has to come from Check.
    bool ok = false;
    const std::string out = Run(conf, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> warnings;
    for (const auto& line : Lines(out)) {
      // Anything that does not start with "ok" is counted, so a stray error line would also push
      // the count past one.
      if (!line.starts_with("ok")) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << out;
    EXPECT_TRUE(warnings[0].starts_with(c.line)) << warnings[0];
    // The short salt is reported by its length, never by its value.
    EXPECT_EQ(out.find("short-salt"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace modulon::ops
