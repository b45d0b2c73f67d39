// The pool's cost against raw sqlite3 calls on the same kind of connection (WAL,
// synchronous=NORMAL, statements prepared once): (a) a one-row read transaction and
// (b) 1,000 inserts in one write transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sqlite/sqlitepool/pool.h"
#include "sqlite/sqlitex/sqlitex.h"

namespace {

using sqlite::sqlitepool::ExecScript;
using sqlite::sqlitepool::Pool;
using sqlite::sqlitex::ExecOptions;
using sqlite::sqlitex::ExecuteTransient;

constexpr int kRows = 1000;
constexpr std::string_view kSetup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
// The recursive query fills ids 1 to 1000. Its literal limit must stay equal to kRows, or the
// reads could ask for a missing id and abort.
constexpr std::string_view kSchema =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
    "INSERT INTO t(id, v) SELECT i, 'value-' || i FROM n;";

// Owns a fresh directory instead of a single file, because WAL mode puts its -wal and -shm files
// beside the database and they must go too.
class TempDb {
 public:
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite_bench.XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer itself, so the string must be writable and is
    // read only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~TempDb() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "bench.db").string(); }

 private:
  std::filesystem::path dir_;
};

// --- raw sqlite3 ---

struct Raw {
  sqlite3* db = nullptr;
  // NOMUTEX drops the connection's own lock, so one thread at a time may use it; the benchmarks
  // here are single-threaded.
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_WAL, nullptr);
    Exec(std::string(kSetup));
  }
  ~Raw() { sqlite3_close_v2(db); }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // The persistent flag tells SQLite that the statement will be kept for long. The caller must
  // finalize it.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  // For statements that return no rows: a row counts as a failure here. The reset makes the
  // statement ready for the next run.
  static void Run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
};

void BM_ReadTx_Raw(benchmark::State& state) {
  TempDb tmp;
  Raw raw(tmp.path());
  raw.Exec(std::string(kSchema));
  sqlite3_stmt* begin = raw.Prepare("BEGIN;");
  sqlite3_stmt* select = raw.Prepare("SELECT v FROM t WHERE id = ?");
  sqlite3_stmt* rollback = raw.Prepare("ROLLBACK;");
  int64_t id = 0;
  for (auto _ : state) {
    Raw::Run(begin);
    // Cycles through the ids: 0 gives 1, 999 gives 1000, and 1000 gives 1 again.
    sqlite3_bind_int64(select, 1, id++ % kRows + 1);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    // Copied before the reset below, which makes SQLite's text pointer invalid.
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    benchmark::DoNotOptimize(v);
    // Ends the read before the ROLLBACK, so no statement is still active when the transaction
    // closes.
    sqlite3_reset(select);
    Raw::Run(rollback);
  }
  for (auto* s : {begin, select, rollback}) sqlite3_finalize(s);
}
BENCHMARK(BM_ReadTx_Raw);

// The table is not emptied between iterations, so each one appends 1,000 rows to a growing file.
void BM_Insert1000_Raw(benchmark::State& state) {
  TempDb tmp;
  Raw raw(tmp.path());
  raw.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  // IMMEDIATE takes the write lock at the start instead of at the first insert.
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE;");
  sqlite3_stmt* insert = raw.Prepare("INSERT INTO t(v) VALUES(?)");
  sqlite3_stmt* commit = raw.Prepare("COMMIT;");
  const std::string value = "a value of some thirty bytes..";
  for (auto _ : state) {
    Raw::Run(begin);
    for (int i = 0; i < kRows; ++i) {
      // SQLITE_TRANSIENT makes SQLite copy the text on each bind, which is part of the measured
      // cost.
      sqlite3_bind_text64(insert, 1, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      Raw::Run(insert);
    }
    Raw::Run(commit);
  }
  for (auto* s : {begin, insert, commit}) sqlite3_finalize(s);
  // Counts rows, not transactions, so the reported rate is inserts per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert1000_Raw)->Unit(benchmark::kMicrosecond);

// --- the pool ---

std::unique_ptr<Pool> MakePool(const std::string& path) {
  auto pool = Pool::NewPool(
      path, 4, [](sqlite::sqliteh::DB& db) { return ExecScript(db, kSetup); }, nullptr);
  if (!pool) std::abort();
  return std::move(*pool);
}

void BM_ReadTx_Pool(benchmark::State& state) {
  TempDb tmp;
  auto pool = MakePool(tmp.path());
  const auto ctx = platform::Context::Background();
  {
    // The checks run from left to right, so the commit is tried only after the script has
    // succeeded. The block ends the transaction object before the timed loop.
    auto tx = pool->BeginTx(ctx, "schema");
    if (!tx || !ExecScript(*tx->DB(), kSchema) || !tx->Commit()) std::abort();
  }
  int64_t id = 0;
  std::string v;
  // Built once and reused; the callback writes to v by reference, so v must outlive opts' last
  // use.
  ExecOptions opts{.ResultFunc = [&](sqlite::sqliteh::Stmt& s) -> platform::Status {
    v = s.ColumnText(0);
    return {};
  }};
  for (auto _ : state) {
    auto rx = pool->BeginRx(ctx, "read");
    if (!rx) std::abort();
    // Follows the same id sequence as the raw benchmark, so both read the same rows.
    opts.Args = {int64_t{id++ % kRows + 1}};
    // Takes the SQL text on each call, where the raw side steps a statement it already holds.
    if (!ExecuteTransient(*rx, "SELECT v FROM t WHERE id = ?", opts)) std::abort();
    benchmark::DoNotOptimize(v);
    rx->Rollback();
  }
}
BENCHMARK(BM_ReadTx_Pool);

void BM_Insert1000_Pool(benchmark::State& state) {
  TempDb tmp;
  auto pool = MakePool(tmp.path());
  const auto ctx = platform::Context::Background();
  {
    auto tx = pool->BeginTx(ctx, "schema");
    if (!tx || !tx->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)") || !tx->Commit()) std::abort();
  }
  const std::string value = "a value of some thirty bytes..";
  ExecOptions opts;
  for (auto _ : state) {
    auto tx = pool->BeginTx(ctx, "insert");
    if (!tx) std::abort();
    for (int i = 0; i < kRows; ++i) {
      // Setting up the arguments for each row belongs to the cost being compared.
      opts.Args = {value};
      if (!ExecuteTransient(*tx, "INSERT INTO t(v) VALUES(?)", opts)) std::abort();
    }
    if (!tx->Commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert1000_Pool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
