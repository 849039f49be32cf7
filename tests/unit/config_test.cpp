/*
 * Exercises the configuration reader: ReadConfig loads a JSON file and ParseConfig takes the same
 * text, and both fill groups of string settings. The fixture gives each test a fresh temporary
 * directory and writes the text to modulon.json there before reading it. The directory is removed
 * afterwards. The cases cover a full file, loose inputs that are accepted (nulls, unknown keys,
 * keys in other cases, trailing text), wrongly typed inputs refused with the setting's name, and
 * system errors for a missing path or a directory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace modulon::config {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modulon_config_XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so on success tmpl holds the created
    // directory's path. A null result stops the test before dir_ is ever set.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<Config> Read(const std::string& text) {
    std::string path = dir_ + "/modulon.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before ReadConfig opens it. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary) << text;
    return ReadConfig(path);
  }

  std::string dir_;
};

TEST_F(ReadConfigTest, FullFileFillsEverySetting) {
  auto c = Read(R"({
    "oauth": {"consumer_key": "ck", "consumer_secret": "cs"},
    "https": {"cert_path": "/etc/c.pem", "key_path": "/etc/k.pem"},
    "canvas": {"base_url": "https://canvas.test/api/v1", "client_id": "id", "client_secret": "sec",
               "auth_url": "https://canvas.test/login/oauth2/auth", "token_url": "https://canvas.test/login/oauth2/token",
               "redirect_url": "https://tool.test/lti/checkOAuth2"},
    "db": {"urn": "u:p@tcp(db:3306)/modulon?parseTime=true", "token_key": "00ff"},
    "hostport": {"port": "8443"},
    "session": {"salt": "pepper-and-salt-0123"},
    "ops": {"listen": "127.0.0.1:9090"}
  })");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->OAuth.ConsumerKey, "ck");
  EXPECT_EQ(c->OAuth.ConsumerSecret, "cs");
  EXPECT_EQ(c->HTTPS.CertPath, "/etc/c.pem");
  EXPECT_EQ(c->HTTPS.KeyPath, "/etc/k.pem");
  EXPECT_EQ(c->Canvas.BaseURL, "https://canvas.test/api/v1");
  EXPECT_EQ(c->Canvas.ClientID, "id");
  EXPECT_EQ(c->Canvas.ClientSecret, "sec");
  EXPECT_EQ(c->Canvas.AuthURL, "https://canvas.test/login/oauth2/auth");
  EXPECT_EQ(c->Canvas.TokenURL, "https://canvas.test/login/oauth2/token");
  EXPECT_EQ(c->Canvas.RedirectURL, "https://tool.test/lti/checkOAuth2");
  EXPECT_EQ(c->DB.URN, "u:p@tcp(db:3306)/modulon?parseTime=true");
  EXPECT_EQ(c->DB.TokenKey, "00ff");
  // The port is kept as text; the refused cases show that a JSON number in its place is an error.
  EXPECT_EQ(c->HOSTPORT.PORT, "8443");
  EXPECT_EQ(c->Session.Salt, "pepper-and-salt-0123");
  EXPECT_EQ(c->Ops.Listen, "127.0.0.1:9090");
}

TEST_F(ReadConfigTest, AcceptedFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string consumer_key;
    std::string port;
  };
  // Each case checks only the consumer key and the port, and an empty string means the setting
  // stayed unset. A null at the top, for a group or for a setting counts as absent. Keys match
  // regardless of case. Only the first JSON value in the file is read, and anything after it,
  // however malformed, is ignored.
  const Case cases[] = {
      {"empty object", "{}", "", ""},
      {"top-level null", "null", "", ""},
      {"null group and setting", R"({"oauth": null, "hostport": {"port": null}})", "", ""},
      {"unknown keys at every level",
       R"({"extra": [1, {"x": 2}], "oauth": {"consumer_key": "k", "more": 5}})", "k", ""},
      {"keys in capitals", R"({"OAUTH": {"CONSUMER_KEY": "upper"}})", "upper", ""},
      {"mixed case", R"({"OAuth": {"Consumer_Key": "mixed"}})", "mixed", ""},
      // Members fill their fields in document order: of two that match one
      // field, exactly or without regard to case, the later wins.
      {"a later folded key wins over an exact one",
       R"({"oauth": {"consumer_key": "exact", "CONSUMER_KEY": "folded"}})", "folded", ""},
      {"a later exact key wins over a folded one",
       R"({"oauth": {"CONSUMER_KEY": "folded", "consumer_key": "exact"}})", "exact", ""},
      {"a later folded group wins", R"({"oauth": {"consumer_key": "a"}, "OAuth": {"consumer_key": "b"}})",
       "b", ""},
      {"port as a string", R"({"hostport": {"port": "8080"}})", "", "8080"},
      {"text after the object", "{\"oauth\": {\"consumer_key\": \"k\"}} trailing garbage {[", "k", ""},
      {"second object ignored", R"({"oauth":{"consumer_key":"a"}}{"oauth":{"consumer_key":"b"}})", "a", ""},
      {"leading white space", "\n\t {\"hostport\": {\"port\": \"1\"}}", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = Read(c.text);
    ASSERT_TRUE(conf.has_value()) << conf.error().message;
    EXPECT_EQ(conf->OAuth.ConsumerKey, c.consumer_key);
    EXPECT_EQ(conf->HOSTPORT.PORT, c.port);
  }
}

TEST_F(ReadConfigTest, RefusedFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string message_has;
  };
  // Empty, whitespace-only and truncated input reports end of input. A top-level value of the
  // wrong kind is named by its kind. A wrongly typed group or setting is named by its lower-case
  // dotted path, even when the file spelt the key in capitals, as in HOSTPORT.Port.
  const Case cases[] = {
      {"empty file", "", "end of input"},
      {"only white space", "  \n", "end of input"},
      {"cut short", R"({"oauth": {"consumer_key": "k")", "end of input"},
      {"not JSON", "consumer_key = k", "invalid JSON"},
      {"top-level string", R"("text")", "string"},
      {"top-level number", "443", "number"},
      {"top-level bool", "true", "bool"},
      {"top-level array", "[{}]", "array"},
      {"port as number", R"({"hostport": {"port": 443}})", "hostport.port"},
      {"setting as bool", R"({"oauth": {"consumer_secret": false}})", "oauth.consumer_secret"},
      {"setting as object", R"({"canvas": {"base_url": {"a": "b"}}})", "canvas.base_url"},
      {"setting as array", R"({"db": {"urn": ["x"]}})", "db.urn"},
      {"folded key with a number", R"({"HOSTPORT": {"Port": 443}})", "hostport.port"},
      {"group as string", R"({"https": "cert.pem"})", "https"},
      {"salt as number", R"({"session": {"salt": 1234}})", "session.salt"},
      {"ops address as number", R"({"ops": {"listen": 9090}})", "ops.listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = Read(c.text);
    ASSERT_FALSE(conf.has_value());
    // Only a substring is checked, so the message may carry more context around it.
    EXPECT_NE(conf.error().message.find(c.message_has), std::string::npos) << conf.error().message;
  }
}

TEST_F(ReadConfigTest, MissingFileGivesTheSystemMessageNamingTheFile) {
  auto missing = ReadConfig(dir_ + "/absent.json");
  ASSERT_FALSE(missing.has_value());
  // The message has the form "operation path: reason", with the system's reason in lower case.
  EXPECT_EQ(missing.error().message, "open " + dir_ + "/absent.json: no such file or directory");

  // Here the expected message blames the read rather than the open: a directory path gets past the
  // open step and fails on reading.
  auto directory = ReadConfig(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "read " + dir_ + ": is a directory");
}

// ParseConfig on a text must agree with ReadConfig on a file holding that text: the same success
// or failure, the same values, and the very same error message. Parse errors therefore carry no
// file name.
TEST_F(ReadConfigTest, TextReadsAsTheFileWithThatText) {
  // The samples are a valid file with mixed-case keys and trailing text, a wrongly typed salt, a
  // top-level array, and white space alone.
  for (std::string text : {R"({"oauth": {"consumer_key": "ck"}, "DB": {"Urn": "/m"}} trailing)",
                           R"({"session": {"salt": 5}})", "  [1]", "\n\t "}) {
    SCOPED_TRACE(text);
    auto fromFile = Read(text);
    auto fromText = ParseConfig(text);
    ASSERT_EQ(fromText.has_value(), fromFile.has_value());
    if (fromFile) {
      EXPECT_EQ(fromText->OAuth.ConsumerKey, fromFile->OAuth.ConsumerKey);
      EXPECT_EQ(fromText->DB.URN, fromFile->DB.URN);
    } else {
      EXPECT_EQ(fromText.error().message, fromFile.error().message);
    }
  }
}

}  // namespace
}  // namespace modulon::config
