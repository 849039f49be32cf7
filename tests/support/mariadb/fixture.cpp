/*
 * Gives each test a MariaDB database of its own. It builds a plain identifier from the running
 * test's names, drops and re-creates that database with the project schema over the unix socket
 * named in the environment, and returns data source names for it. Every helper opens its own
 * short-lived connection through Connect and closes it on return, so calls share no connection
 * state. Failures are reported to the running gtest case with ADD_FAILURE, and the helper then
 * returns an empty or partial result instead of throwing.
 */
#include "mariadb/fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace modulon::testing {
namespace {

// An unset variable reads as an empty string, which callers treat as "not configured".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Lets unique_ptr call mysql_close, so every early return from the helpers closes its connection.
struct CloseMySQL {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, CloseMySQL>;

// Database names go into SQL text, so only plain identifiers are accepted.
bool PlainName(const std::string& name) {
  // The empty name is rejected, so the backquoted SQL always names something, and a name is held
  // to at most 64 characters.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Connects over the unix socket as the test user; `db` may be empty.
Conn Connect(const std::string& db, std::string* err) {
  Conn m(mysql_init(nullptr));
  unsigned timeout = 10;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A null host with a socket path makes the client connect over the unix socket.
  // CLIENT_MULTI_STATEMENTS lets RunAll send several statements in one query.
  if (!mysql_real_connect(m.get(), nullptr, "modulon", "modulon", db.empty() ? nullptr : db.c_str(), 0,
                          Env("MODULON_TEST_MYSQL_SOCKET").c_str(), CLIENT_MULTI_STATEMENTS)) {
    *err = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// Runs every statement of `sql` and drains every result; returns the first error.
std::string RunAll(MYSQL* m, const std::string& sql) {
  // mysql_next_result returns 0 when another result follows, a positive value on error and -1 when
  // none are left. Every result is stored and freed so the connection can accept the next
  // statement.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return mysql_error(m);
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    int next = mysql_next_result(m);
    if (next > 0) return mysql_error(m);
    if (next < 0) return "";
  }
}

// A file that cannot be opened yields an empty string, which FreshDatabase reports as missing.
std::string ReadSchema() {
  std::ifstream in(std::string(MODULON_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool MariaDBAvailable() { return !Env("MODULON_TEST_MYSQL_SOCKET").empty(); }

std::string FreshDatabase(const std::string& name) {
  if (!MariaDBAvailable()) {
    ADD_FAILURE() << "no test MariaDB: run the tests through scripts/test, or start one with "
                     "scripts/mariadb and export MODULON_TEST_MYSQL_SOCKET and MODULON_TEST_MYSQL_PORT";
    return "";
  }
  if (!PlainName(name)) {
    ADD_FAILURE() << "database name must be a plain identifier: " << name;
    return "";
  }
  std::string err;
  Conn m = Connect("", &err);
  if (!m) {
    ADD_FAILURE() << "connecting to the test MariaDB: " << err;
    return "";
  }
  std::string schema = ReadSchema();
  if (schema.empty()) {
    ADD_FAILURE() << "db/schema.sql is missing or empty";
    return "";
  }
  // The drop, create and USE statements share one text with the schema, so the schema runs inside
  // the new database. The name is spliced between backquotes only after PlainName has accepted it.
  err = RunAll(m.get(), "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                            "` CHARACTER SET utf8mb4; USE `" + name + "`;\n" + schema);
  if (!err.empty()) {
    ADD_FAILURE() << "preparing database " << name << ": " << err;
    return "";
  }
  return "modulon:modulon@unix(" + Env("MODULON_TEST_MYSQL_SOCKET") + ")/" + name + "?parseTime=true";
}

std::string TCPDSN(const std::string& name) {
  return "modulon:modulon@tcp(127.0.0.1:" + Env("MODULON_TEST_MYSQL_PORT") + ")/" + name + "?parseTime=true";
}

void ExecSQL(const std::string& name, const std::string& sql) {
  std::string err;
  Conn m = Connect(name, &err);
  if (!m) {
    ADD_FAILURE() << "connecting to database " << name << ": " << err;
    return;
  }
  err = RunAll(m.get(), sql);
  if (!err.empty()) ADD_FAILURE() << "running SQL on " << name << ": " << err << "\n" << sql;
}

std::string TestDatabaseName(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix;
  // For example, prefix "db" in test Launch.Works gives "db_Launch_Works". Outside a test only the
  // prefix is used.
  if (info) name += std::string("_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    // Any character other than an ASCII letter, digit or underscore becomes '_', so a
    // parameterized "Suite/0" gives "Suite_0".
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
  }
  if (name.size() > 64) {
    // Keep the names of long tests apart by a digest of the whole name.
    std::string tail = fmt::format("_{:016x}", std::hash<std::string>{}(name));
    // With a 64-bit size_t the tail is 17 characters, so the first 47 characters are kept. The
    // hash covers the whole sanitized name, so two long names that share those 47 characters still
    // end differently.
    name = name.substr(0, 64 - tail.size()) + tail;
  }
  return name;
}

std::vector<std::vector<std::optional<std::string>>> QuerySQL(const std::string& name,
                                                              const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string err;
  Conn m = Connect(name, &err);
  if (!m) {
    ADD_FAILURE() << "connecting to database " << name << ": " << err;
    return rows;
  }
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "querying " << name << ": " << mysql_error(m.get()) << "\n" << sql;
    return rows;
  }
  MYSQL_RES* r = mysql_store_result(m.get());
  // A statement that returns no result set, such as an INSERT, gives a null result and no rows.
  if (!r) return rows;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // The lengths keep values with embedded NUL bytes whole. A null column pointer means SQL NULL.
    unsigned long* len = mysql_fetch_lengths(r);
    auto& out = rows.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
    }
  }
  mysql_free_result(r);
  return rows;
}

void RestartMariaDB() {
  const std::string ctl = Env("MODULON_TEST_MARIADB_CTL"), dir = Env("MODULON_TEST_MARIADB_DIR");
  if (ctl.empty() || dir.empty()) {
    ADD_FAILURE() << "MODULON_TEST_MARIADB_CTL and MODULON_TEST_MARIADB_DIR must name the test server";
    return;
  }
  std::string cmd = "'" + ctl + "' restart '" + dir + "' >/dev/null";
  // Output is discarded, so only the exit status decides whether the restart counts as done.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "restarting the test MariaDB failed: " << cmd;
    return;
  }
  // The script waits for the server already; this only guards against a slow socket.
  std::string err;
  // Up to 100 tries, 100 ms apart (about ten seconds plus each try's own connect timeout). err
  // keeps the last attempt's message.
  for (int i = 0; i < 100; ++i) {
    if (Connect("", &err)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the test MariaDB does not answer after a restart: " << err;
}

}  // namespace modulon::testing
