/*
 * Pools MySQL client connections and runs prepared statements on them. Pool::Connect opens and
 * configures a connection: timeouts, charset, TLS with a plain fallback, session variables and a
 * UTC time zone. Acquire hands out an idle connection or a fresh one, and Release takes it back,
 * rolling back an open transaction and emptying the idle list when the connection is broken. Conn
 * caches prepared statements by SQL text, binds Arg values in Execute, and Query fetches typed
 * columns into Rows, turning DATETIME values into UTC Time. Every failure passes through Failed,
 * which records the error number and marks the connection broken when the error is client-side or
 * a lost connection.
 */
#include "datastore/pool.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>

namespace modulon::datastore {
namespace {

// Makes mysql_library_init run once, however many pools are opened.
std::once_flag libraryInit;

// Accepts an optional sign, then digits with at most one dot that is neither first nor last:
// "-1.5" passes, while ".5", "5.", "+" and "" fail. The digits check comes first, so front() is
// never called on an empty view.
bool IsNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return false;
  }
  return digits > 0 && dots <= 1 && s.front() != '.' && s.back() != '.';
}

// A session variable's value as SQL text. Numbers and bare words go as they
// are (session variables of numeric and enumerated kinds need that); any
// other text, without the quotes a name may carry around it, becomes an
// escaped string literal, so that no value can change the statement.
std::string SQLValue(MYSQL* m, std::string_view v) {
  if (IsNumber(v) || IsPlainIdentifier(v)) return std::string(v);
  // Strips one matching pair of quotes, so 'abc' becomes abc; a value like 'abc" keeps both quotes
  // and has them escaped.
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  // Escaping can double every byte and also writes a NUL, and the two quotes need room too: a
  // 4-byte value gets an 11-byte buffer.
  std::string out(v.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(m, out.data() + 1, v.data(), v.size());
  // n excludes the NUL, so this keeps the opening quote plus the escaped text and drops the spare
  // room before the closing quote.
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

// Nanoseconds are truncated to microseconds, the finest DATETIME part: 1,234,567 ns becomes 1234.
MYSQL_TIME ToMySQLTime(const Time& t) {
  CivilTime c = ToCivil(t.UTC());
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(c.year);
  mt.month = c.month;
  mt.day = c.day;
  mt.hour = c.hour;
  mt.minute = c.minute;
  mt.second = c.second;
  mt.second_part = c.nsec / 1000;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

Result<Time> FromMySQLTime(const MYSQL_TIME& mt) {
  // Checked before the range test, which would otherwise reject year 0.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0 && mt.hour == 0 && mt.minute == 0 && mt.second == 0 &&
      mt.second_part == 0) {
    return Time{};  // the zero date stands for the zero time
  }
  // Rejects impossible fields, such as day 31 in a 30-day month or hour 24, instead of letting
  // them roll over.
  if (mt.time_type == MYSQL_TIMESTAMP_ERROR || mt.neg || mt.year < 1 || mt.month < 1 || mt.month > 12 ||
      mt.day < 1 || static_cast<int>(mt.day) > DaysInMonth(mt.year, mt.month) || mt.hour > 23 ||
      mt.minute > 59 || mt.second > 59) {
    return Fail(fmt::format("invalid date and time {:04}-{:02}-{:02} {:02}:{:02}:{:02}", mt.year, mt.month,
                            mt.day, mt.hour, mt.minute, mt.second));
  }
  // Microseconds are scaled back to nanoseconds.
  return FromCivilUTC(mt.year, mt.month, mt.day, mt.hour, mt.minute, mt.second,
                      static_cast<int32_t>(mt.second_part * 1000));
}

}  // namespace

// Failed uses this to mark a connection broken, so that Release never puts it back in the idle
// list.
bool ConnectionLost(unsigned e) {
  return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_SERVER_LOST_EXTENDED ||
         e == CR_ERR_NET_READ || e == CR_ERR_NET_WRITE || e == ER_CONNECTION_KILLED ||
         e == ER_SERVER_SHUTDOWN || e == ER_NET_READ_ERROR || e == ER_NET_ERROR_ON_WRITE ||
         e == 4031 /* MySQL: idle connection closed */;
}

// ---- Conn ----

Conn::~Conn() {
  // Closing the connection first detaches its statements, which then only
  // free their memory: the server drops them with the connection.
  if (m_) mysql_close(m_);
  for (auto& [sql, st] : stmts_) {
    if (st.meta) mysql_free_result(st.meta);
    mysql_stmt_close(st.stmt);
  }
}

// Sets code so callers can compare error numbers, as Connect does with CR_SSL_CONNECTION_ERROR;
// the message reads "Error <no> (<state>): <msg>".
std::unexpected<Error> Conn::Failed(unsigned no, const char* state, const char* msg) {
  errno_ = no;
  // Client-side failures leave the protocol state unknown: never reuse.
  if (ConnectionLost(no) || (no >= CR_MIN_ERROR && no <= CR_MAX_ERROR)) broken_ = true;
  Error e(fmt::format("Error {} ({}): {}", no, state, msg));
  e.code = no;
  return Fail(std::move(e));
}

std::unexpected<Error> Conn::ConnError() {
  return Failed(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
}

std::unexpected<Error> Conn::StmtError(MYSQL_STMT* st) {
  return Failed(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Each connection prepares a given SQL text once. A statement that fails to prepare is closed and
// not cached, so the next call prepares it again.
Result<Conn::Stmt*> Conn::Prepare(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return &it->second;
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) return ConnError();
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    auto err = StmtError(st);
    mysql_stmt_close(st);
    return err;
  }
  // Buffered results carry their lengths, so text columns can be sized exactly.
  my_bool on = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  // The metadata is null for statements without a result set; Query checks for that before reading
  // field names and lengths.
  Stmt s{st, mysql_stmt_result_metadata(st)};
  return &stmts_.emplace(sql, s).first->second;
}

Status Conn::Execute(Stmt& s, std::span<const Arg> args) {
  MYSQL_STMT* st = s.stmt;
  // Checked before binding, so a wrong argument count fails without reaching the server.
  if (mysql_stmt_param_count(st) != args.size()) {
    return Fail(
        fmt::format("statement takes {} arguments, {} given", mysql_stmt_param_count(st), args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized like args so times[n] pairs with binds[n]; it must live until mysql_stmt_execute,
  // because the binds point into it.
  std::vector<MYSQL_TIME> times(args.size());
  size_t n = 0;
  for (const Arg& a : args) {
    MYSQL_BIND& b = binds[n];
    switch (a.kind) {
      case Arg::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // Input buffers are only read, so casting away const does not lead to writes.
        b.buffer = const_cast<int64_t*>(&a.i);
        break;
      case Arg::Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&a.d);
        break;
      case Arg::Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(a.s.data());
        b.buffer_length = a.s.size();
        break;
      case Arg::Kind::Time:
        times[n] = ToMySQLTime(a.t);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[n];
        break;
    }
    ++n;
  }
  // A statement without parameters is executed without binding.
  if (n > 0 && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
  // Counted before executing, so failed executions are counted as well.
  if (counters_) counters_->statements.fetch_add(1, std::memory_order_relaxed);
  if (mysql_stmt_execute(st) != 0) return StmtError(st);
  return {};
}

// Clearing errno_ keeps an earlier failure from being read as this call's.
Status Conn::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  errno_ = 0;
  auto st = Prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return Execute(**st, args);
}

// At most maxRows rows are returned; rows past the limit are discarded when the result is freed.
Result<std::vector<Row>> Conn::Query(std::string_view sql, std::span<const Arg> args,
                                     std::span<const Col> cols, size_t maxRows) {
  errno_ = 0;
  readFailed_ = false;
  auto prepared = Prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Stmt& s = **prepared;
  MYSQL_STMT* st = s.stmt;
  // Checked before executing, so a query whose column count differs from cols fails without
  // running.
  if (mysql_stmt_field_count(st) != cols.size()) {
    return Fail(
        fmt::format("query returns {} columns, {} expected", mysql_stmt_field_count(st), cols.size()));
  }
  if (auto ex = Execute(s, args); !ex) return std::unexpected(std::move(ex.error()));
  // Buffers the whole result on the client; with STMT_ATTR_UPDATE_MAX_LENGTH this also fills the
  // max_length that sizes the text buffers below.
  if (mysql_stmt_store_result(st) != 0) return StmtError(st);
  // Frees the buffered result on every return path, including early errors, so the cached
  // statement can run again.
  struct FreeResult {
    MYSQL_STMT* st;
    ~FreeResult() { mysql_stmt_free_result(st); }
  } freeResult{st};

  const size_t nc = cols.size();
  MYSQL_FIELD* fields = s.meta ? mysql_fetch_fields(s.meta) : nullptr;
  std::vector<MYSQL_BIND> binds(nc);
  std::vector<int64_t> ints(nc);
  std::vector<float> floats(nc);
  std::vector<MYSQL_TIME> times(nc);
  std::vector<std::string> texts(nc);
  std::vector<unsigned long> lengths(nc);
  std::vector<my_bool> nulls(nc), errors(nc);
  for (size_t i = 0; i < nc; ++i) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
    switch (cols[i]) {
      case Col::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Col::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &floats[i];
        break;
      case Col::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
      case Col::Text:
        // At least one byte: a column whose values are all empty or null has max_length 0.
        texts[i].resize(std::max<size_t>(fields ? fields[i].max_length : 0, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st, binds.data()) != 0) return StmtError(st);

  // Sets readFailed_ and names the column in the message, taking the name from the metadata when
  // there is one.
  auto convError = [&](size_t i, std::string_view what) {
    readFailed_ = true;
    return Fail(
        fmt::format("Scan error on column index {}, name {:?}: {}", i, fields ? fields[i].name : "", what));
  };
  std::vector<Row> rows;
  while (rows.size() < maxRows) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 means failure; a truncated row falls through and is handled per column through
    // errors[] and lengths[].
    if (rc == 1) {
      readFailed_ = true;
      return StmtError(st);
    }
    Row row(nc);
    for (size_t i = 0; i < nc; ++i) {
      Cell& c = row[i];
      if (nulls[i]) {
        c.null = true;
        continue;
      }
      switch (cols[i]) {
        case Col::Int:
          if (errors[i]) return convError(i, "value does not fit an int64");
          c.i = ints[i];
          break;
        case Col::Float:
          if (errors[i]) return convError(i, "value does not fit a float32");
          c.f = floats[i];
          break;
        case Col::Time: {
          if (errors[i]) return convError(i, "value is not a date and time");
          auto t = FromMySQLTime(times[i]);
          if (!t) return convError(i, t.error().message);
          c.t = *t;
          break;
        }
        case Col::Text:
          // lengths[i] holds the full length even when truncated: with a 1-byte buffer and a
          // 40-byte value, c.s grows to 40 and the column is fetched again from offset 0.
          if (lengths[i] > texts[i].size()) {  // longer than the buffer: fetch it whole
            c.s.resize(lengths[i]);
            MYSQL_BIND one{};
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = c.s.data();
            one.buffer_length = c.s.size();
            if (mysql_stmt_fetch_column(st, &one, static_cast<unsigned>(i), 0) != 0) {
              readFailed_ = true;
              return StmtError(st);
            }
          } else {
            // Copies only the value's own bytes, not the rest of the buffer.
            c.s.assign(texts[i].data(), lengths[i]);
          }
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status Conn::Ping() {
  errno_ = 0;
  if (mysql_ping(m_) != 0) return ConnError();
  return {};
}

// inTx_ is set only once the server has accepted the statement; Release relies on it to roll back.
Status Conn::Begin() {
  errno_ = 0;
  static constexpr std::string_view q = "START TRANSACTION";
  if (mysql_real_query(m_, q.data(), q.size()) != 0) return ConnError();
  inTx_ = true;
  return {};
}

Status Conn::Commit() {
  errno_ = 0;
  // Cleared before committing, so after a failed commit Release does not roll back.
  inTx_ = false;
  if (mysql_commit(m_) != 0) return ConnError();
  return {};
}

void Conn::Rollback() {
  inTx_ = false;
  // The error is recorded through ConnError, which sets errno_ and may mark the connection broken,
  // and is then discarded.
  if (mysql_rollback(m_) != 0) ConnError();
}

// ---- Pool ----

std::unique_ptr<Pool> Pool::Open(DSN dsn) {
  // The library's global set-up is not thread-safe; do it before any thread connects.
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  return std::unique_ptr<Pool>(new Pool(std::move(dsn)));
}

Pool::~Pool() = default;

Result<std::unique_ptr<Conn>> Pool::Connect() {
  // Builds one connection in the given TLS mode; Connect may call it twice.
  auto attempt = [this](TLSMode tls) -> Result<std::unique_ptr<Conn>> {
    std::unique_ptr<Conn> c(new Conn());
    c->counters_ = &counters_;
    c->m_ = mysql_init(nullptr);
    if (!c->m_) {
      // mysql_init fails only on allocation, so the error is shaped like the ones Failed builds.
      Error e("Error 2008 (HY000): out of memory");
      e.code = CR_OUT_OF_MEMORY;
      return Fail(std::move(e));
    }
    MYSQL* m = c->m_;
    // A zero timeout leaves the library default in place.
    if (dsn_.timeout) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &dsn_.timeout);
    if (dsn_.readTimeout) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &dsn_.readTimeout);
    if (dsn_.writeTimeout) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &dsn_.writeTimeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
    unsigned noInfile = 0;
    // Turns off LOAD DATA LOCAL INFILE on this connection.
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    unsigned protocol = dsn_.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (tls != TLSMode::Off) {
      // Preferred and Verify both demand TLS; only Verify also checks the server certificate.
      my_bool on = 1, verify = tls == TLSMode::Verify;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const bool socket = dsn_.net == "unix";
    // A socket connection passes host "localhost" and port 0. An empty dbname passes null, so no
    // default database is selected.
    if (!mysql_real_connect(m, socket ? "localhost" : dsn_.host.c_str(), dsn_.user.c_str(),
                            dsn_.password.c_str(), dsn_.dbname.empty() ? nullptr : dsn_.dbname.c_str(),
                            socket ? 0 : dsn_.port, socket ? dsn_.socket.c_str() : nullptr, 0)) {
      return c->ConnError();
    }
    // One round trip for all session settings. The time zone comes last so
    // that NOW() and CURRENT_TIMESTAMP are UTC like every value we write.
    std::string set = "SET ";
    // Each variable adds "name=value, ": a name wait_timeout with value 60 gives "SET
    // wait_timeout=60, time_zone='+00:00'".
    for (const auto& [name, value] : dsn_.vars) set += name + "=" + SQLValue(m, value) + ", ";
    if (!dsn_.collation.empty()) set += "collation_connection=" + SQLValue(m, dsn_.collation) + ", ";
    set += "time_zone='+00:00'";
    // On failure c is destroyed, which closes the connection.
    if (mysql_real_query(m, set.data(), set.size()) != 0) return c->ConnError();
    return c;
  };
  auto c = attempt(dsn_.tls);
  // Falls back to plain only when TLS was preferred and the TLS handshake itself failed.
  if (!c && dsn_.tls == TLSMode::Preferred && c.error().code == CR_SSL_CONNECTION_ERROR) {
    return attempt(TLSMode::Off);  // the server offers no TLS
  }
  return c;
}

// Hands out the most recently released idle connection first. reused tells the caller whether it
// came from the idle list, and allowIdle false always opens a new one.
Result<std::unique_ptr<Conn>> Pool::Acquire(bool allowIdle, bool* reused) {
  while (allowIdle) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // An idle connection has nothing to read unless the server closed it (or
    // sent its goodbye): then it is dropped here, without a round trip.
    // TLS may carry records of its own, so those are left to the retry.
    if (!mysql_get_ssl_cipher(c->m_)) {
      // A zero timeout makes this a check that does not block: any readiness, hangup or error
      // counts as a closed connection.
      pollfd p{static_cast<int>(mysql_get_socket(c->m_)), POLLIN, 0};
      if (poll(&p, 1, 0) != 0) {
        // Dropped at the end of this iteration without touching inUse; the loop then tries the
        // next idle connection.
        c->broken_ = true;
        continue;
      }
    }
    *reused = true;
    // inUse counts connections handed out; Release subtracts one for each return.
    counters_.inUse.fetch_add(1, std::memory_order_relaxed);
    return c;
  }
  *reused = false;
  auto c = Connect();
  // Counted only when the connection opened.
  if (c) counters_.inUse.fetch_add(1, std::memory_order_relaxed);
  return c;
}

// The counters are read without the lock and idle under it, so the four values are not one
// consistent snapshot.
PoolStats Pool::Stats() const {
  PoolStats s{.statements = counters_.statements.load(),
              .errors = counters_.errors.load(),
              .inUse = counters_.inUse.load()};
  std::lock_guard lock(mu_);
  s.idle = idle_.size();
  return s;
}

void Pool::Release(std::unique_ptr<Conn> c) {
  counters_.inUse.fetch_sub(1, std::memory_order_relaxed);
  // Rolls back an open transaction so the next user does not inherit it; a broken connection is
  // skipped, since a rollback on it would fail.
  if (c->inTx_ && !c->broken_) c->Rollback();
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    // c itself is not pooled and is closed along with drop when the function returns.
    if (c->broken_) {
      // The server went away: the other idle connections are most likely gone too.
      drop.swap(idle_);
    } else if (idle_.size() < kMaxIdle) {
      // Past kMaxIdle the connection is not kept and closes when c goes out of scope.
      idle_.push_back(std::move(c));
    }
  }
  // Connections are closed outside the lock (a close may write to the socket).
}

}  // namespace modulon::datastore
