#pragma once
// The test MariaDB started by scripts/test (or scripts/mariadb start), reached
// through the environment it exports (MODULON_TEST_MYSQL_SOCKET,
// MODULON_TEST_MYSQL_PORT, MODULON_TEST_MARIADB_DIR, MODULON_TEST_MARIADB_CTL).
#include <optional>
#include <string>
#include <vector>

namespace modulon::testing {

// True when the environment names a running test server.
bool MariaDBAvailable();
// Drops and creates database `name`, loads db/schema.sql into it and returns a
// data source name for it over the unix socket ("modulon:modulon@unix(...)/name?parseTime=true").
std::string FreshDatabase(const std::string& name);
// The same database over TCP loopback.
std::string TCPDSN(const std::string& name);
// A database name of the running test, "<prefix>_<suite>_<test>" as a plain
// identifier (at most 64 characters). ctest runs the tests of one program in
// parallel, each in a process of its own: a name per test keeps them apart.
std::string TestDatabaseName(const std::string& prefix);
// Runs SQL text against database `name` as the test user (fails the test on error).
void ExecSQL(const std::string& name, const std::string& sql);
// Runs one query against database `name` and returns its rows as text
// (std::nullopt for NULL); fails the test on error.
std::vector<std::vector<std::optional<std::string>>> QuerySQL(const std::string& name,
                                                              const std::string& sql);
// Restarts the test server (scripts/mariadb restart) and waits until it answers.
void RestartMariaDB();

}  // namespace modulon::testing
