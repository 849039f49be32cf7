#pragma once
// Data source names in the form existing deployments carry in db.urn:
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
// net is tcp (default, 127.0.0.1:3306) or unix (default /tmp/mysql.sock).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace modulon::datastore {

enum class TLSMode { Off, Verify, SkipVerify, Preferred };

struct DSN {
  std::string user;
  std::string password;
  std::string net = "tcp";  // tcp, tcp4, tcp6 or unix
  std::string host;         // tcp only
  unsigned port = 3306;     // tcp only
  std::string socket;       // unix only
  std::string dbname;
  // DATETIME columns are always read and written as UTC instants, whatever
  // parseTime and loc say; both are accepted so that existing names still work.
  bool parseTime = false;
  std::string loc = "UTC";
  std::string charset = "utf8mb4";
  std::string collation;  // empty: the charset's default
  // Time limits in whole seconds (rounded up); 0 means none.
  unsigned timeout = 0;
  unsigned readTimeout = 0;
  unsigned writeTimeout = 0;
  TLSMode tls = TLSMode::Off;
  // Every other parameter: a session variable set on each new connection,
  // in the order given. Names are plain identifiers; values are unescaped.
  std::vector<std::pair<std::string, std::string>> vars;
};

// Fails with a message beginning "invalid DSN: " for text that is not in the
// form above or carries an unusable parameter value.
Result<DSN> ParseDSN(std::string_view text);

// Letters, digits and '_', not starting with a digit: safe as a name in SQL text.
bool IsPlainIdentifier(std::string_view s);

// Go-style duration text ("5s", "1m30s", "250ms") in milliseconds.
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace modulon::datastore
