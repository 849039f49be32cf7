#pragma once
// A pool of MariaDB Connector/C connections shared by all request threads.
// Each connection keeps its server-side prepared statements, so executing a
// statement costs one round trip. The pool's lock covers only taking an idle
// connection and giving it back.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "datastore/dsn.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_res;

namespace modulon::datastore {

// The pool's work since it opened, and its connections now.
struct PoolStats {
  uint64_t statements = 0;  // prepared statements executed
  uint64_t errors = 0;      // operations that failed (a connection that could not be opened included)
  size_t inUse = 0;
  size_t idle = 0;
};

// Counted by the pool and its connections as they work.
struct PoolCounters {
  std::atomic<uint64_t> statements{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<size_t> inUse{0};
};

// True for error numbers that mean the connection is gone.
bool ConnectionLost(unsigned errnum);

// A value bound to one placeholder. Optional values that are absent are NULL.
struct Arg {
  enum class Kind { Null, Int, Double, Text, Time } kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
  modulon::Time t;

  Arg(std::nullptr_t) {}
  Arg(int64_t v) : kind(Kind::Int), i(v) {}
  Arg(int v) : kind(Kind::Int), i(v) {}
  Arg(bool v) : kind(Kind::Int), i(v ? 1 : 0) {}
  Arg(double v) : kind(Kind::Double), d(v) {}
  Arg(float v) : kind(Kind::Double), d(v) {}
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}
  Arg(const std::string& v) : kind(Kind::Text), s(v) {}
  Arg(const char* v) : kind(Kind::Text), s(v) {}
  Arg(modulon::Time v) : kind(Kind::Time), t(v) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}
};

// The kind a result column is read as.
enum class Col { Int, Float, Time, Text };

// One value of a fetched row, in the member its column kind names.
struct Cell {
  bool null = false;
  int64_t i = 0;
  float f = 0;
  modulon::Time t;
  std::string s;
};
using Row = std::vector<Cell>;

// One server connection with its prepared statements. Used by one thread at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a statement that returns no rows.
  Status Exec(std::string_view sql, std::initializer_list<Arg> args);
  // Runs a query and reads at most maxRows rows of the given column kinds;
  // further rows are dropped. Statement texts must outlive the connection
  // (they key its statement cache): pass literals.
  Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Arg> args,
                                 std::span<const Col> cols, size_t maxRows = SIZE_MAX) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()), cols, maxRows);
  }
  // The same with the arguments in a list made at run time.
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Arg> args, std::span<const Col> cols,
                                 size_t maxRows = SIZE_MAX);
  Status Ping();
  Status Begin();
  Status Commit();
  void Rollback();

  // The server or client error number of the last failure (0 if none).
  unsigned LastErrno() const { return errno_; }
  // True when the last Query failed while reading its rows rather than running.
  bool ReadFailed() const { return readFailed_; }
  // True once the connection is in doubt (gone, or the protocol state is
  // unknown after a client-side failure): it is not reused.
  bool Broken() const { return broken_; }

 private:
  friend class Pool;
  Conn() = default;
  struct Stmt {
    st_mysql_stmt* stmt = nullptr;
    st_mysql_res* meta = nullptr;
  };
  Result<Stmt*> Prepare(std::string_view sql);
  Status Execute(Stmt& st, std::span<const Arg> args);
  std::unexpected<Error> ConnError();
  std::unexpected<Error> StmtError(st_mysql_stmt* st);
  std::unexpected<Error> Failed(unsigned no, const char* state, const char* msg);

  st_mysql* m_ = nullptr;
  PoolCounters* counters_ = nullptr;
  std::unordered_map<std::string_view, Stmt> stmts_;
  unsigned errno_ = 0;
  bool broken_ = false;
  bool readFailed_ = false;
  bool inTx_ = false;
};

class Pool {
 public:
  // Up to this many idle connections are kept for reuse.
  static constexpr size_t kMaxIdle = 16;

  // Checks nothing on the network: connections are opened on demand.
  static std::unique_ptr<Pool> Open(DSN dsn);
  ~Pool();

  PoolStats Stats() const;

  // Runs fn(Conn&) on a pooled connection and returns its result. When fn
  // fails because a reused connection had been dropped by the server (a
  // restart, wait_timeout), fn runs once more on a newly opened connection.
  template <class F>
  auto Run(F&& fn) -> std::invoke_result_t<F&, Conn&> {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto c = Acquire(attempt == 0, &reused);
      if (!c) {
        counters_.errors.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(std::move(c.error()));
      }
      auto r = fn(**c);
      bool retry = !r && reused && attempt == 0 && ConnectionLost((*c)->LastErrno());
      Release(std::move(*c));
      if (!retry) {
        if (!r) counters_.errors.fetch_add(1, std::memory_order_relaxed);
        return r;
      }
    }
  }

 private:
  explicit Pool(DSN dsn) : dsn_(std::move(dsn)) {}
  Result<std::unique_ptr<Conn>> Acquire(bool allowIdle, bool* reused);
  void Release(std::unique_ptr<Conn> c);
  Result<std::unique_ptr<Conn>> Connect();

  DSN dsn_;
  PoolCounters counters_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace modulon::datastore
