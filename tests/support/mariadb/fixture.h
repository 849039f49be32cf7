#pragma once
// The test MariaDB started by scripts/test (or scripts/mariadb start), reached
// through the environment it exports (MODULON_TEST_MYSQL_SOCKET,
// MODULON_TEST_MYSQL_PORT, MODULON_TEST_MARIADB_DIR, MODULON_TEST_MARIADB_CTL).
#include <string>

namespace modulon::testing {

// True when the environment names a running test server.
bool MariaDBAvailable();
// Drops and creates database `name`, loads db/schema.sql into it and returns a
// data source name for it over the unix socket ("modulon:modulon@unix(...)/name?parseTime=true").
std::string FreshDatabase(const std::string& name);
// The same database over TCP loopback.
std::string TCPDSN(const std::string& name);
// Runs SQL text against database `name` as the test user (fails the test on error).
void ExecSQL(const std::string& name, const std::string& sql);
// Restarts the test server (scripts/mariadb restart) and waits until it answers.
void RestartMariaDB();

}  // namespace modulon::testing
