/*
 * Tests ParseDSN, which splits a connection string of the form
 * user:password@net(address)/dbname?params into its fields, and ParseDuration, which reads
 * duration text as milliseconds. The cases pin down the defaults for omitted parts and how driver
 * parameters are decoded and clamped. They also show which other parameters become session
 * variables, kept in order, and give the exact error text for each refusal.
 */
#include <gtest/gtest.h>

#include "datastore/dsn.h"

namespace modulon::datastore {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// socket is checked only for unix cases, and host and port only for the others, as the loop below
// does.
struct Good {
  std::string dsn;
  std::string user, password, net, host;
  unsigned port;
  std::string socket, dbname;
};

TEST(ParseDSN, AddressesCredentialsAndDatabase) {
  const Good cases[] = {
      {"user:pw@tcp(db.example.org:3307)/modulon", "user", "pw", "tcp", "db.example.org", 3307, "",
       "modulon"},
      {"user:pw@tcp(db.example.org)/modulon", "user", "pw", "tcp", "db.example.org", 3306, "", "modulon"},
      {"user@tcp(10.0.0.1:1)/d", "user", "", "tcp", "10.0.0.1", 1, "", "d"},
      {"user:pw@/modulon", "user", "pw", "tcp", "127.0.0.1", 3306, "", "modulon"},
      {"/modulon", "", "", "tcp", "127.0.0.1", 3306, "", "modulon"},
      {"", "", "", "tcp", "127.0.0.1", 3306, "", ""},
      {"u:p@tcp/", "u", "p", "tcp", "127.0.0.1", 3306, "", ""},
      {"u:p@tcp([::1]:3310)/d", "u", "p", "tcp", "::1", 3310, "", "d"},
      {"u:p@tcp(::1)/d", "u", "p", "tcp", "::1", 3306, "", "d"},
      // The password may hold '@', ':' and '/'; the last '@' and '/' count.
      {"u:p@ss:w/rd@tcp(h:1)/d", "u", "p@ss:w/rd", "tcp", "h", 1, "", "d"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d", "u", "p", "unix", "", 3306, "/run/mysqld/mysqld.sock", "d"},
      {"u:p@unix/d", "u", "p", "unix", "", 3306, "/tmp/mysql.sock", "d"},
      {"u:p@tcp(h:1)/my%20db?parseTime=true", "u", "p", "tcp", "h", 1, "", "my db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->net, c.net);
    EXPECT_EQ(d->dbname, c.dbname);
    if (c.net == "unix") {
      EXPECT_EQ(d->socket, c.socket);
    } else {
      EXPECT_EQ(d->host, c.host);
      EXPECT_EQ(d->port, c.port);
    }
  }
}

TEST(ParseDSN, DriverParameters) {
  // Limits round up to whole seconds: 1500ms gives 2, 2s stays 2 and 1m gives 60. loc is
  // percent-decoded, and charset keeps only the first name of its comma list. None of these known
  // names end up in vars.
  auto d = ParseDSN(
      "u:p@tcp(h:1)/d?parseTime=true&loc=Europe%2FStockholm&charset=utf8mb4,utf8&collation=utf8mb4_bin"
      "&timeout=1500ms&readTimeout=2s&writeTimeout=1m&tls=skip-verify&allowNativePasswords=true");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->parseTime);
  EXPECT_EQ(d->loc, "Europe/Stockholm");
  EXPECT_EQ(d->charset, "utf8mb4");
  EXPECT_EQ(d->collation, "utf8mb4_bin");
  EXPECT_EQ(d->timeout, 2u);  // rounded up to whole seconds
  EXPECT_EQ(d->readTimeout, 2u);
  EXPECT_EQ(d->writeTimeout, 60u);
  EXPECT_EQ(d->tls, TLSMode::SkipVerify);
  EXPECT_TRUE(d->vars.empty());

  auto plain = ParseDSN("u:p@tcp(h:1)/d");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->parseTime);
  // Without parameters the charset is utf8mb4, timeout stays 0 and TLS is off.
  EXPECT_EQ(plain->charset, "utf8mb4");
  EXPECT_EQ(plain->timeout, 0u);
  EXPECT_EQ(plain->tls, TLSMode::Off);
}

TEST(ParseDSN, TimeLimitsPastWhatTheClientTakesAreTheLongestItTakes) {
  struct Case {
    std::string value;
    unsigned seconds;
  };
  // The seconds fields are 32-bit unsigned, so any longer limit saturates at 4294967295 instead of
  // wrapping. 2000024h is 7'200'086'400 s, which taken modulo 2^32 would have been 2'905'119'104.
  const Case cases[] = {
      {"4294967295s", 4294967295u},
      {"4294967296s", 4294967295u},
      {"2000024h", 4294967295u},  // 7'200'086'400 s: no longer cut to its low 32 bits
      {"2500000h", 4294967295u},  // near the longest duration there is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // All three limits get the same value, so each case checks every field.
    auto d = ParseDSN("/d?timeout=" + c.value + "&readTimeout=" + c.value + "&writeTimeout=" + c.value);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->timeout, c.seconds);
    EXPECT_EQ(d->readTimeout, c.seconds);
    EXPECT_EQ(d->writeTimeout, c.seconds);
  }
}

TEST(ParseDSN, TLSValues) {
  // These are the accepted spellings; any other value, such as a named config, is refused.
  const std::pair<const char*, TLSMode> cases[] = {
      {"true", TLSMode::Verify},
      {"1", TLSMode::Verify},
      {"false", TLSMode::Off},
      {"0", TLSMode::Off},
      {"skip-verify", TLSMode::SkipVerify},
      {"preferred", TLSMode::Preferred},
  };
  for (const auto& [value, want] : cases) {
    auto d = ParseDSN(std::string("/d?tls=") + value);
    ASSERT_TRUE(d) << value << ": " << d.error().message;
    EXPECT_EQ(d->tls, want) << value;
  }
}

TEST(ParseDSN, OtherParametersAreSessionVariablesInOrder) {
  // Unknown parameters are kept in query order as name and value pairs, with values
  // percent-decoded and '+' read as a space. A name without '=' is dropped, while "empty=" keeps
  // an empty value.
  auto d = ParseDSN("/d?sql_mode=%27TRADITIONAL%27&wait_timeout=60&autocommit=true&x=a+b&novalue&empty=");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->vars, (Vars{{"sql_mode", "'TRADITIONAL'"},
                           {"wait_timeout", "60"},
                           {"autocommit", "true"},
                           {"x", "a b"},
                           {"empty", ""}}));
}

TEST(ParseDSN, Refusals) {
  // Every refusal starts with "invalid DSN: ". A bare number needs a unit, and a raw '/' in a
  // parameter value is taken for a missing escape. A charset or collation with characters outside
  // the allowed set fails, and the message quotes the value as written, so x%27 appears undecoded.
  const std::pair<const char*, const char*> cases[] = {
      {"user:pw@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)/d?loc=Europe/Stockholm", "invalid DSN: did you forget to escape a param value?"},
      {"u:p@udp(h:1)/d", "invalid DSN: unknown network \"udp\""},
      {"u:p@tcp(h:99999)/d", "invalid DSN: invalid port \"99999\""},
      {"u:p@tcp(h:x)/d", "invalid DSN: invalid port \"x\""},
      {"/d?parseTime=yes", "invalid DSN: invalid bool value: yes"},
      {"/d?timeout=5", "invalid DSN: timeout: unknown unit \"\" in duration \"5\""},
      {"/d?timeout=-1s", "invalid DSN: timeout: negative duration \"-1s\""},
      {"/d?tls=custom", "invalid DSN: invalid value / unknown config name: custom"},
      {"/d?charset=utf8;drop", "invalid DSN: invalid charset: utf8;drop"},
      {"/d?collation=x%27", "invalid DSN: invalid collation: x%27"},
      // Names go into SQL text: only plain identifiers pass.
      {"/d?a%3Db=1", "invalid DSN: parameter \"a%3Db\" is not a variable name"},
      {"/d?time_zone;DROP=1", "invalid DSN: parameter \"time_zone;DROP\" is not a variable name"},
      {"/d?x=%zz", "invalid DSN: invalid escape in \"%zz\""},
  };
  for (const auto& [dsn, want] : cases) {
    auto d = ParseDSN(dsn);
    ASSERT_FALSE(d) << dsn;
    EXPECT_EQ(d.error().message, want) << dsn;
  }
}

TEST(ParseDuration, GoDurationText) {
  // Results are milliseconds, and fractions of a millisecond round up: 1500us gives 2 and 10ns
  // gives 1. A lone 0 needs no unit, and a leading '-' gives a negative value.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},        {"1s", 1000},  {"1.5s", 1500},    {"250ms", 250}, {"1m30s", 90000},
      {"2h", 7200000}, {"1500us", 2}, {"1\xc2\xb5s", 1}, {"10ns", 1},    {"-2s", -2000},
  };
  for (const auto& [text, ms] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message;
    EXPECT_EQ(*d, ms) << text;
  }
  // A unit is required except on a lone 0. A unit without a number, a sign alone, a repeated dot,
  // a dot with no digits and an unknown unit are all refused.
  for (const char* bad : {"", "s", "1", "1x", "1..5s", "+", ".s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace modulon::datastore
