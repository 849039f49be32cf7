// Time per datastore operation beside the round trip of a ping on the same
// pooled connection, over the unix socket and over TCP loopback.
//   MODULON_BENCH_MYSQL_SOCKET=... MODULON_BENCH_MYSQL_PORT=... datastore_bench
// The benchmark makes (and empties) its own database, modulon_bench.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "datastore/mysql.h"

namespace {

using modulon::Time;
using modulon::datastore::MySQL;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creates modulon_bench afresh with the schema and a few rows to read.
bool PrepareDatabase() {
  MYSQL* m = mysql_init(nullptr);
  bool ok = mysql_real_connect(m, nullptr, "modulon", "modulon", nullptr, 0,
                               Env("MODULON_BENCH_MYSQL_SOCKET"), CLIENT_MULTI_STATEMENTS) != nullptr;
  std::stringstream schema;
  schema << std::ifstream(MODULON_SOURCE_DIR "/db/schema.sql").rdbuf();
  std::string sql =
      "DROP DATABASE IF EXISTS modulon_bench; CREATE DATABASE modulon_bench CHARACTER SET utf8mb4; "
      "USE modulon_bench;\n" +
      schema.str() + "\nINSERT INTO category (id, name) VALUES (1, 'Lecture'), (2, 'Lab');";
  ok = ok && mysql_real_query(m, sql.data(), sql.size()) == 0;
  while (ok) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    int next = mysql_next_result(m);
    if (next > 0) ok = false;
    if (next != 0) break;
  }
  if (!ok) std::fprintf(stderr, "preparing modulon_bench: %s\n", mysql_error(m));
  mysql_close(m);
  return ok;
}

std::unique_ptr<MySQL> Open(bool tcp) {
  std::string dsn = tcp ? std::string("modulon:modulon@tcp(127.0.0.1:") + Env("MODULON_BENCH_MYSQL_PORT") +
                              ")/modulon_bench?parseTime=true"
                        : std::string("modulon:modulon@unix(") + Env("MODULON_BENCH_MYSQL_SOCKET") +
                              ")/modulon_bench?parseTime=true";
  auto db = modulon::datastore::Open(dsn, std::nullopt);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    std::exit(1);
  }
  return std::move(*db);
}

MySQL& DB(bool tcp) {
  static std::map<bool, std::unique_ptr<MySQL>> dbs;
  auto& db = dbs[tcp];
  if (!db) {
    db = Open(tcp);
    // Rows for the reads; the upserts below hit existing rows too.
    bool ok = db->TokenSave("bench-user", "access", "refresh", "Bearer", Time::Now()) &&
              db->ActivityAdd(1, 1) && db->ActivityCategoryAdd(1, 1) &&
              db->InstructionSave(1, "Read chapter 1") && db->ActivityUserEstimatedSave(1, 1, 2.5f) &&
              db->PlanningActiveSave(1, true);
    if (!ok) std::exit(1);
  }
  return *db;
}

// Each iteration times one ping and then one operation on the same pooled
// connection; the benchmark's time is the operation's, and x_ping is the sum
// of operation times over the sum of ping times. Interleaving keeps the ratio
// fair when the machine's load changes during the run.
void Measure(benchmark::State& state, const std::function<bool(MySQL&)>& op) {
  using Clock = std::chrono::steady_clock;
  const bool tcp = state.range(0) == 1;
  MySQL& db = DB(tcp);
  double pings = 0, ops = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = bool(db.Ping());
    auto t1 = Clock::now();
    ok = op(db) && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("operation failed");
    const double ping = std::chrono::duration<double>(t1 - t0).count();
    const double one = std::chrono::duration<double>(t2 - t1).count();
    pings += ping;
    ops += one;
    state.SetIterationTime(one);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ping_us"] = pings / n * 1e6;
  state.counters["x_ping"] = ops / pings;
  state.SetLabel(tcp ? "tcp" : "unix");
}

void Register(const char* name, std::function<bool(MySQL&)> op) {
  benchmark::RegisterBenchmark(name, [op](benchmark::State& state) { Measure(state, op); })
      ->Arg(0)  // unix socket
      ->Arg(1)  // TCP loopback
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(1.0);
}

void RegisterAll() {
  Register("Ping", [](MySQL& db) { return bool(db.Ping()); });  // x_ping near 1 shows the method is fair
  // Single-row reads.
  Register("Token", [](MySQL& db) { return bool(db.Token("bench-user")); });
  Register("InstructionByModuleID", [](MySQL& db) { return bool(db.InstructionByModuleID(1)); });
  Register("ActivityUserByModuleItemID", [](MySQL& db) { return bool(db.ActivityUserByModuleItemID(1, 1)); });
  Register("PlanningByCourseID", [](MySQL& db) { return bool(db.PlanningByCourseID(1)); });
  // The activity row and then its categories: two round trips.
  Register("ActivityByModuleItemID", [](MySQL& db) { return bool(db.ActivityByModuleItemID(1)); });
  // Upserts of existing rows.
  Register("TokenSave", [](MySQL& db) {
    return bool(db.TokenSave("bench-user", "access", "refresh", "Bearer", Time::Now()));
  });
  Register("ActivityAdd", [](MySQL& db) { return bool(db.ActivityAdd(1, 1)); });
  Register("InstructionSave", [](MySQL& db) { return bool(db.InstructionSave(1, "Read chapter 1")); });
  Register("ActivityUserEstimatedSave",
           [](MySQL& db) { return bool(db.ActivityUserEstimatedSave(1, 1, 2.5f)); });
  Register("PlanningActiveSave", [](MySQL& db) { return bool(db.PlanningActiveSave(1, true)); });
}

}  // namespace

int main(int argc, char** argv) {
  if (!*Env("MODULON_BENCH_MYSQL_SOCKET") || !*Env("MODULON_BENCH_MYSQL_PORT")) {
    std::fprintf(stderr,
                 "set MODULON_BENCH_MYSQL_SOCKET and MODULON_BENCH_MYSQL_PORT (see bench/README.md)\n");
    return 2;
  }
  if (!PrepareDatabase()) return 1;
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
