/*
 * Parses data source name text into a DSN. ParseDSN splits off the database name at the last
 * slash, then the credentials at the last '@' and the address inside parentheses, and hands the
 * query part to ParseParams, which fills the known fields and collects every other parameter as a
 * session variable. Networks get their default addresses only after the parameters are read, so a
 * bad parameter is reported before an unknown network.
 */
#include "datastore/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace modulon::datastore {
namespace {

// Every DSN failure goes through here so that all messages share the "invalid DSN: " opening.
std::unexpected<Error> Invalid(std::string_view what) { return Fail(fmt::format("invalid DSN: {}", what)); }

// Percent-decoding as URL query values know it ("+" is a blank in queries).
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  // make_pct_string_view rejects a '%' not followed by two hexadecimal digits before anything is
  // decoded.
  auto pv = boost::urls::make_pct_string_view(boost::urls::string_view(s.data(), s.size()));
  if (pv.has_error()) return Invalid(fmt::format("invalid escape in {:?}", s));
  boost::urls::encoding_opts opt;
  // Parameter values decode "+" as a blank; the database name is decoded with this off, so a "+"
  // there stays.
  opt.space_as_plus = plusIsSpace;
  return pv->decode(opt);
}

// Only these spellings count; "yes" or "on" is no bool and the caller fails.
std::optional<bool> ReadBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

Result<unsigned> Seconds(std::string_view key, std::string_view value) {
  // ParseDuration gives milliseconds; a negative one fails and the rest round up to whole seconds:
  // 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1.
  auto ms = ParseDuration(value);
  if (!ms) return Invalid(fmt::format("{}: {}", key, ms.error().message));
  if (*ms < 0) return Invalid(fmt::format("{}: negative duration {:?}", key, value));
  // Longer than the client library can be told (136 years): the longest it can.
  return static_cast<unsigned>(std::min<int64_t>((*ms + 999) / 1000, std::numeric_limits<unsigned>::max()));
}

// Parameters of the client library itself in the established form; they have
// no counterpart here and are accepted so that such names still work.
bool IgnoredDriverParam(std::string_view key) {
  for (std::string_view k :
       {"allowAllFiles", "allowCleartextPasswords", "allowFallbackToPlaintext", "allowNativePasswords",
        "allowOldPasswords", "checkConnLiveness", "clientFoundRows", "columnsWithAlias",
        "connectionAttributes", "interpolateParams", "maxAllowedPacket", "multiStatements", "rejectReadOnly",
        "serverPubKey"}) {
    // Names compare exactly, so "allowallfiles" is no driver parameter and becomes a session
    // variable instead.
    if (key == k) return true;
  }
  return false;
}

Status ParseParams(DSN& d, std::string_view params) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = kv.find('=');
    // A piece without '=' is skipped, as are the empty pieces from "&&" or a trailing "&".
    if (eq == std::string_view::npos) continue;
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);

    // A key given twice keeps its last value for these named fields, while session variables below
    // keep every occurrence in order.
    if (key == "parseTime") {
      auto b = ReadBool(value);
      if (!b) return Invalid(fmt::format("invalid bool value: {}", value));
      d.parseTime = *b;
    } else if (key == "loc") {
      auto v = Unescape(value, true);
      if (!v) return std::unexpected(v.error());
      d.loc = *v;
    } else if (key == "charset") {
      // A list to try in turn; the first is the one asked for.
      std::string_view first = value.substr(0, value.find(','));
      // Only the first entry is checked and kept: "utf8mb4,utf8" sets utf8mb4 and the rest is not
      // validated.
      if (!IsPlainIdentifier(first)) return Invalid(fmt::format("invalid charset: {}", value));
      d.charset = first;
    } else if (key == "collation") {
      if (!IsPlainIdentifier(value)) return Invalid(fmt::format("invalid collation: {}", value));
      d.collation = value;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto s = Seconds(key, value);
      if (!s) return std::unexpected(s.error());
      (key == "timeout" ? d.timeout : key == "readTimeout" ? d.readTimeout : d.writeTimeout) = *s;
    } else if (key == "tls") {
      if (auto b = ReadBool(value)) {
        // Any spelling ReadBool accepts works here, so "1" means Verify and "0" means Off.
        d.tls = *b ? TLSMode::Verify : TLSMode::Off;
      } else if (value == "skip-verify" || value == "SKIP-VERIFY") {
        d.tls = TLSMode::SkipVerify;
      } else if (value == "preferred" || value == "PREFERRED") {
        d.tls = TLSMode::Preferred;
      } else {
        return Invalid(fmt::format("invalid value / unknown config name: {}", value));
      }
    } else if (IgnoredDriverParam(key)) {
      continue;
    } else {
      // Keys must be plain identifiers to be used as variable names; the value is only unescaped,
      // with '+' as a blank.
      if (!IsPlainIdentifier(key)) return Invalid(fmt::format("parameter {:?} is not a variable name", key));
      auto v = Unescape(value, true);
      if (!v) return std::unexpected(v.error());
      d.vars.emplace_back(std::string(key), std::move(*v));
    }
  }
  return {};
}

Result<unsigned> ParsePort(std::string_view p) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars takes no sign or blank, so "+3306", " 3306", "3306x" and "" all fail, as does
  // 65536; "0" passes.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return Invalid(fmt::format("invalid port {:?}", p));
  }
  return port;
}

// host:port, [v6]:port, or a host alone (port 3306).
Status SplitHostPort(DSN& d, std::string_view addr) {
  // "[::1]:3307" gives host ::1 and port 3307; "[::1]" alone leaves the port at its 3306 default.
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Invalid(fmt::format("missing ']' in address {:?}", addr));
    d.host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return {};
    if (rest[0] != ':') return Invalid(fmt::format("unexpected text after address {:?}", addr));
    auto p = ParsePort(rest.substr(1));
    if (!p) return std::unexpected(p.error());
    d.port = *p;
    return {};
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is taken as an IPv6 address with no port, so "::1" is all
  // host; "db:3307" splits at its only colon.
  if (colon == std::string_view::npos || addr.find(':') != colon) {  // no port, or a bare IPv6 address
    d.host = addr;
    return {};
  }
  // ":3307" leaves the host empty here; ParseDSN then fills in 127.0.0.1.
  d.host = addr.substr(0, colon);
  auto p = ParsePort(addr.substr(colon + 1));
  if (!p) return std::unexpected(p.error());
  d.port = *p;
  return {};
}

}  // namespace

Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  // The last slash separates the database name: the password and the socket
  // path may contain slashes, parameter values must escape theirs.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    // Empty text is a DSN of all defaults; any other text must contain the slash, so "db" alone
    // fails.
    if (!text.empty()) return Invalid("missing the slash separating the database name");
  } else {
    std::string_view left = text.substr(0, slash), right = text.substr(slash + 1);
    std::string_view where = left;
    // The last '@' ends the credentials and their first colon ends the user: "u:p@ss:x@tcp(h)/db"
    // gives user "u" and password "p@ss:x".
    if (size_t at = left.rfind('@'); at != std::string_view::npos) {
      std::string_view cred = left.substr(0, at);
      size_t colon = cred.find(':');
      d.user = cred.substr(0, colon);
      if (colon != std::string_view::npos) d.password = cred.substr(colon + 1);
      where = left.substr(at + 1);
    }
    std::string addr;
    if (size_t paren = where.find('('); paren != std::string_view::npos) {
      if (!where.ends_with(')')) {
        // An unescaped '/' in a parameter value moves the last slash into the parameters:
        // "tcp(h)/db?x=a/b" leaves "tcp(h)/db?x=a" here, which holds a ')' but does not end with
        // one, hence this hint.
        if (where.substr(paren + 1).find(')') != std::string_view::npos) {
          return Invalid("did you forget to escape a param value?");
        }
        return Invalid("network address not terminated (missing closing brace)");
      }
      // The text between the first '(' and the final ')'; "tcp()" gives an empty address, which
      // gets the network's default below.
      addr = where.substr(paren + 1, where.size() - paren - 2);
      where = where.substr(0, paren);
    }
    // "user@/db" or "/db" name no network and keep the tcp default.
    if (!where.empty()) d.net = where;

    std::string_view db = right.substr(0, right.find('?'));
    auto name = Unescape(db, false);
    if (!name) return std::unexpected(name.error());
    d.dbname = *name;
    if (size_t q = right.find('?'); q != std::string_view::npos) {
      if (auto st = ParseParams(d, right.substr(q + 1)); !st) return std::unexpected(st.error());
    }

    if (d.net == "unix") {
      // For unix the address is the socket path; host and port keep their defaults.
      d.socket = addr.empty() ? "/tmp/mysql.sock" : addr;
    } else if (d.net == "tcp" || d.net == "tcp4" || d.net == "tcp6") {
      // Empty parentheses and no parentheses both arrive here with an empty addr.
      if (addr.empty()) addr = "127.0.0.1:3306";
      if (auto st = SplitHostPort(d, addr); !st) return std::unexpected(st.error());
      if (d.host.empty()) d.host = "127.0.0.1";
    } else {
      return Invalid(fmt::format("unknown network {:?}", d.net));
    }
  }
  // Empty text skipped the network defaults above, so it gets the tcp host here and keeps port
  // 3306.
  if (text.empty()) d.host = "127.0.0.1";
  return d;
}

bool IsPlainIdentifier(std::string_view s) {
  // ASCII only; an empty string or a leading digit fails, so "1x" is rejected and "_1" accepted.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto bad = [&] { return Fail(fmt::format("invalid duration {:?}", orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", "-0" or "+0" is the one number allowed without a unit.
  if (s == "0") return 0;
  if (s.empty()) return bad();
  double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    // Digits and dots form the number, so "1.5" is one number while "1.2.3" reaches from_chars
    // whole and fails the end check.
    std::string_view num = s.substr(0, n);
    if (num.empty() || num == ".") return bad();
    double v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || end != num.data() + num.size()) return bad();
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    // The unit runs to the next digit or dot; a trailing number with no unit, as in "5", gives an
    // empty unit and fails as unknown.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    // The three spellings in the microsecond branch all scale by 1e3.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return Fail(fmt::format("unknown unit {:?} in duration {:?}", unit, orig));
    total += v * scale;
  }
  if (total > 9.2e18) return bad();
  // Nanoseconds become milliseconds rounded up: "1m30s" totals 90e9 ns and gives 90000, "1ns"
  // gives 1, and "-1.5ms" rounds 1.5 up to 2 before the sign, giving -2.
  int64_t ms = static_cast<int64_t>(std::ceil(total / 1e6));
  return neg ? -ms : ms;
}

}  // namespace modulon::datastore
