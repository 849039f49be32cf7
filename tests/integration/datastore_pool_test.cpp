/*
 * Integration tests of the connection pool against a live MariaDB test database that the fixture
 * creates fresh for each test. PoolTest::SetUp makes the database, OpenPool turns a DSN string
 * into a Pool, and the tests send every statement through Pool::Run callbacks. Each test checks
 * one behaviour: how many connections are opened and kept, the session variables on each
 * connection, how connection failures and TLS modes are reported, and how a lost connection is
 * retried or replaced. A helper connection from the fixture (QuerySQL, ExecSQL) is used to inspect
 * or disturb the server alongside the pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "datastore/dsn.h"
#include "datastore/mysql.h"
#include "datastore/pool.h"
#include "mariadb/fixture.h"

namespace modulon::datastore {
namespace {

using testing::ExecSQL;
using testing::QuerySQL;

// Decodes a one-column integer result, such as the row of SELECT CONNECTION_ID().
constexpr Col kOneInt[] = {Col::Int};
// Matches the four columns read back in SessionSettingsOfEveryConnection: the time zone as text,
// wait_timeout as an integer, and sql_mode and collation as text.
constexpr Col kSession[] = {Col::Text, Col::Int, Col::Text, Col::Text};

class PoolTest : public ::testing::Test {
 protected:
  // Each test gets its own database with the "dp" prefix. An empty DSN means the fixture could not
  // create it, so the test stops before it opens any pool.
  void SetUp() override {
    name_ = testing::TestDatabaseName("dp");
    dsn_ = testing::FreshDatabase(name_);
    ASSERT_FALSE(dsn_.empty());
  }

  // Uses EXPECT because gtest's fatal ASSERT macros only work in functions that return void. It
  // returns nullptr when parsing fails, so the caller's ASSERT_NE then ends the test.
  std::unique_ptr<Pool> OpenPool(const std::string& dsn) {
    auto d = ParseDSN(dsn);
    EXPECT_TRUE(d) << d.error().message;
    return d ? Pool::Open(*d) : nullptr;
  }

  // The server-side id tells pooled connections apart, and KILL uses it to close one connection.
  // at(0) throws if the query returns no row.
  static Result<int64_t> ConnectionID(Conn& c) {
    auto rows = c.Query("SELECT CONNECTION_ID()", {}, kOneInt);
    if (!rows) return std::unexpected(rows.error());
    return rows->at(0)[0].i;
  }

  std::string name_, dsn_;
};

// Holds `depth` connections at once (each Run inside the previous one) and
// returns their server-side ids.
Result<std::set<int64_t>> Nested(Pool& pool, int depth) {
  // At depth 0 no connection is held and the set is empty. Each deeper level reads its id and then
  // recurses inside its own Run callback, so at depth 5 five connections are checked out at the
  // same time. A set of size 5 therefore shows that the five ids are distinct. Errors from any
  // level are passed up unchanged.
  if (depth == 0) return std::set<int64_t>{};
  return pool.Run([&](Conn& c) -> Result<std::set<int64_t>> {
    auto rows = c.Query("SELECT CONNECTION_ID()", {}, kOneInt);
    if (!rows) return std::unexpected(rows.error());
    auto inner = Nested(pool, depth - 1);
    if (!inner) return inner;
    inner->insert(rows->at(0)[0].i);
    return inner;
  });
}

// The first Nested call needs five connections at once. The second call must get back exactly the
// same five ids, which shows that the idle connections were kept and reused.
TEST_F(PoolTest, ConnectionsOpenOnDemandAndStayIdle) {
  auto pool = OpenPool(dsn_);
  ASSERT_NE(pool, nullptr);
  auto first = Nested(*pool, 5);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 5u);
  // All five were kept and are used again: no new connection.
  auto again = Nested(*pool, 5);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  // The query excludes the helper's own connection, so a count of "5" means this database has
  // exactly five connections, all of them from the pool.
  auto open = QuerySQL(name_, "SELECT COUNT(*) FROM information_schema.processlist WHERE db='" + name_ +
                                  "' AND id <> CONNECTION_ID()");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0][0], "5");
}

// For each case a new pool runs one query that reads back the session state of the connection it
// was given.
TEST_F(PoolTest, SessionSettingsOfEveryConnection) {
  struct Case {
    const char* name;
    std::string params;
    std::string timeZone;
    int64_t waitTimeout;
    std::string sqlModeHas, collation;
  } cases[] = {
      {"defaults", "", "+00:00", 28800, "STRICT_TRANS_TABLES", "utf8mb4_general_ci"},
      {"variables from the name", "&sql_mode=%27TRADITIONAL%27&wait_timeout=77&collation=utf8mb4_bin",
       "+00:00", 77, "TRADITIONAL", "utf8mb4_bin"},
      {"a time zone in the name does not win over UTC", "&time_zone=%27%2B05%3A00%27", "+00:00", 28800,
       "STRICT_TRANS_TABLES", "utf8mb4_general_ci"},
  };
  // SCOPED_TRACE tags each failure with the case name, because all cases share the same
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenPool(dsn_ + c.params);
    ASSERT_NE(pool, nullptr);
    auto rows = pool->Run([](Conn& conn) {
      return conn.Query(
          "SELECT @@session.time_zone, @@session.wait_timeout, @@session.sql_mode, "
          "@@session.collation_connection",
          {}, kSession);
    });
    ASSERT_TRUE(rows) << rows.error().message;
    const Row& r = rows->at(0);
    EXPECT_EQ(r[0].s, c.timeZone);
    EXPECT_EQ(r[1].i, c.waitTimeout);
    // sql_mode is a comma-separated list, so the test only checks that the expected mode is in it.
    EXPECT_NE(r[2].s.find(c.sqlModeHas), std::string::npos) << r[2].s;
    EXPECT_EQ(r[3].s, c.collation);
  }
}

// Values of session variables arrive as one value each, never as SQL text.
TEST_F(PoolTest, SessionValuesCannotChangeTheStatement) {
  // Each parameter is percent-encoded as it appears in the DSN. The expected server error quotes
  // the whole decoded text back as the rejected value of a single variable.
  struct Case {
    std::string param;  // as written in the name
    std::string want;   // in the connection error
  } cases[] = {
      {"wait_timeout=1%3B%20DROP%20TABLE%20tokens",
       "Error 1232 (42000): Incorrect argument type to variable 'wait_timeout'"},
      {"sql_mode=%27%27%3B%20DROP%20TABLE%20tokens%3B%20--",
       "Error 1231 (42000): Variable 'sql_mode' can't be set to the value of '''; DROP TABLE tokens; --'"},
      {"sql_mode=a%27b%5Cc%22d",
       "Error 1231 (42000): Variable 'sql_mode' can't be set to the value of 'a'b\\c\"d'"},
      {"sql_mode=x%5C", "Error 1231 (42000): Variable 'sql_mode' can't be set to the value of 'x\\'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    auto db = Open(dsn_ + "&" + c.param, std::nullopt);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.want);
  }
  // The tokens table still exists after every case (count "1"), so none of the embedded DROP
  // statements ran.
  EXPECT_EQ(QuerySQL(name_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + name_ +
                                "' AND table_name='tokens'")
                .at(0)[0],
            "1");
}

// Each bad DSN must fail to open with a known message prefix and error number. The unclosed "tcp("
// address fails while parsing, before any server is contacted, so its code is 0. Port 1 and a
// missing socket file give client error 2002.
TEST_F(PoolTest, OpeningFailures) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string prefix;
    unsigned code;  // the error number carried beside the text, 0 for none
  } cases[] = {
      {"unusable name", "modulon:modulon@tcp(127.0.0.1:1/x", "failed to open database: invalid DSN: ", 0},
      {"stopped server", "modulon:modulon@tcp(127.0.0.1:1)/" + name_, "Error 2002 (HY000): ", 2002},
      {"missing socket", "modulon:modulon@unix(/nonexistent/mysqld.sock)/" + name_,
       "Error 2002 (HY000): ", 2002},
      {"wrong password",
       "modulon:wrong@" + testing::TCPDSN(name_).substr(testing::TCPDSN(name_).find('@') + 1),
       "Error 1045 (28000): Access denied for user 'modulon'", 1045},
      {"missing database", testing::TCPDSN(name_ + "_missing"), "Error 1049 (42000): Unknown database", 1049},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(c.dsn, std::nullopt);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message.starts_with(c.prefix)) << db.error().message;
    EXPECT_EQ(db.error().code, c.code);
  }
  // As a control, the correct TCP DSN opens and a token write succeeds, so each failure above
  // comes only from the part of the DSN that was changed.
  auto tcp = Open(testing::TCPDSN(name_), std::nullopt);
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_TRUE((*tcp)->TokenSave("u", "a", "r", "Bearer", Time{}));
}

// The test server offers no TLS: a DSN that demands a verified one fails with
// the client library's TLS error (told apart by number), one that only
// prefers TLS connects in plain text.
TEST_F(PoolTest, TLSAgainstAServerWithoutTLS) {
  // The cases assume a server without TLS, so the test is skipped when @@have_ssl reports YES.
  auto ssl = QuerySQL(name_, "SELECT @@have_ssl");
  ASSERT_EQ(ssl.size(), 1u);
  if (ssl[0][0] == "YES") GTEST_SKIP() << "the test server offers TLS";
  struct Case {
    const char* tls;
    bool wantOK;
  } cases[] = {
      {"true", false},
      {"preferred", true},
      {"false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    // Pool creation succeeds for every mode, and the TLS outcome first shows up at the Ping inside
    // Run. "true" demands TLS and fails, while "preferred" and "false" connect in plain text.
    auto pool = OpenPool(testing::TCPDSN(name_) + "&tls=" + c.tls);
    ASSERT_NE(pool, nullptr);
    auto st = pool->Run([](Conn& conn) { return conn.Ping(); });
    ASSERT_EQ(bool(st), c.wantOK) << (st ? "" : st.error().message);
    if (!st) {
      // 2026 is the client library's SSL connection error number. It is checked beside the message
      // text.
      EXPECT_EQ(st.error().code, 2026u);  // CR_SSL_CONNECTION_ERROR
      EXPECT_TRUE(st.error().message.starts_with("Error 2026 (HY000): ")) << st.error().message;
    }
  }
}

// A statement that finds its reused connection gone runs once more on a new
// connection; anything else is not repeated.
TEST_F(PoolTest, RetryAfterLostConnection) {
  // Trace of the first case: warm, so call 1 gets the reused connection. Call 1 kills it and its
  // Exec fails, so the pool runs the callback again on a new connection. Call 2 is above killUntil
  // and succeeds, giving calls=2 and OK. In the third case the first connection is new, so its
  // loss is reported after one call.
  struct Case {
    const char* name;
    bool warm;      // the first attempt gets a reused idle connection
    int killUntil;  // calls up to this one kill their own connection
    bool syntaxError;
    int wantCalls;
    bool wantOK;
  } cases[] = {
      {"reused connection gone: retried", true, 1, false, 2, true},
      {"gone again on the new connection: reported", true, 2, false, 2, false},
      {"new connection gone: reported", false, 1, false, 1, false},
      {"other errors: reported", true, 0, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenPool(dsn_);
    ASSERT_NE(pool, nullptr);
    // The warm-up Ping leaves one idle connection in the pool, so the next Run starts on a reused
    // connection.
    if (c.warm) {
      ASSERT_TRUE(pool->Run([](Conn& conn) { return conn.Ping(); }));
    }
    int calls = 0;
    auto st = pool->Run([&](Conn& conn) -> Status {
      ++calls;
      if (calls <= c.killUntil) {
        auto id = ConnectionID(conn);
        if (!id) return std::unexpected(id.error());
        // KILL goes through the helper's separate connection, so the Exec below finds its own
        // connection already closed by the server.
        ExecSQL(name_, "KILL " + std::to_string(*id));
      }
      // "SELEC 1" is a deliberate syntax error, used to show that errors other than a lost
      // connection are not retried.
      return conn.Exec(c.syntaxError ? "SELEC 1" : "DO 1", {});
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(bool(st), c.wantOK) << (st ? "" : st.error().message);
    // The pool works afterwards.
    EXPECT_TRUE(pool->Run([](Conn& conn) { return conn.Ping(); }));
  }
}

TEST_F(PoolTest, IdleConnectionDroppedByServer) {
  // wait_timeout=1 makes the server close the pooled connection after one idle second.
  auto pool = OpenPool(dsn_ + "&wait_timeout=1");
  ASSERT_NE(pool, nullptr);
  auto before = pool->Run([](Conn& c) { return ConnectionID(c); });
  ASSERT_TRUE(before) << before.error().message;
  // The server closes the idle connection after a second.
  bool closed = false;
  // Polls every 100 ms, for at most 10 s, until the processlist no longer lists the connection id.
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = QuerySQL(name_, "SELECT COUNT(*) FROM information_schema.processlist WHERE id=" +
                                 std::to_string(*before))
                 .at(0)[0] == "0";
  }
  ASSERT_TRUE(closed);
  // Run must still succeed, and on a different connection id, once the server has dropped the idle
  // one.
  auto after = pool->Run([](Conn& c) { return ConnectionID(c); });
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_NE(*after, *before);
}

}  // namespace
}  // namespace modulon::datastore
