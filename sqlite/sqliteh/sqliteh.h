#pragma once
// The abstract SQLite handles: a connection (DB) and a prepared statement (Stmt), plus the
// Tracer that a connection pool tells of its transactions. Everything above the binding
// works through these; sqlite/capi implements them over the SQLite C interface.
//
// Threads: a DB and its statements are used by one thread at a time (connections are
// opened without SQLite's per-connection mutex). A Tracer is called from many threads.
// Failures are ErrCode values (codes.h): the code's name only; ask ErrMsg() straight after
// the failing call for SQLite's explanation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "sqlite/sqliteh/codes.h"

namespace sqlite::sqliteh {

class Stmt;

// What Prepare hands back: the statement for the first statement of the text (an empty
// handle when the text holds none, e.g. only white space or a comment) and the text after
// it, a view into the caller's input.
struct Prepared {
  std::unique_ptr<Stmt> stmt;
  std::string_view remaining;
};

struct CheckpointResult {
  int log_frames = 0;           // frames in the write-ahead log
  int checkpointed_frames = 0;  // frames moved into the database
  platform::Status status;
};

// Called with the database name and the page count in the log after each commit.
using WalHook = std::function<void(std::string_view db_name, int pages)>;

// An open SQLite connection. The owner (the pool) closes it; every statement prepared on
// it must be finalized (or destroyed) first, or Close fails with SQLITE_BUSY and the
// connection stays open. Destroying an open DB releases it once its last statement is gone.
class DB {
 public:
  virtual ~DB() = default;

  virtual platform::Status AutoCheckpoint(int pages) = 0;
  // Busy time-out in whole milliseconds, truncated (1.5 ms sets 1 ms; under 1 ms, none).
  virtual void BusyTimeout(std::chrono::nanoseconds d) = 0;
  virtual int Changes() = 0;
  // An empty name checkpoints every attached database.
  virtual CheckpointResult Checkpoint(std::string_view db_name, sqlite::sqliteh::Checkpoint mode) = 0;
  virtual platform::Status Close() = 0;
  // Removes the SQL function `name` with `num_args` arguments from this connection.
  virtual platform::Status DisableFunction(std::string_view name, int num_args) = 0;
  // The connection's latest message (a copy).
  virtual std::string ErrMsg() = 0;
  virtual Code ExtendedErrCode() = 0;
  // Whether a transaction is open (autocommit is off); false once SQLite ended it itself.
  virtual bool InTransaction() = 0;
  virtual void Interrupt() = 0;
  virtual int64_t LastInsertRowid() = 0;
  // The latest failed step of a statement on this connection (the code's name and SQLite's
  // message, kind kSqlite with the code), kept until the next failed step; none before.
  virtual std::optional<platform::Error> LastStepFailure() = 0;
  // Prepares the first statement of `sql`. On failure: no statement, no remaining text.
  virtual platform::Result<Prepared> Prepare(std::string_view sql, PrepareFlags flags) = 0;
  // Installs (or with an empty hook removes) the write-ahead-log hook.
  virtual void SetWALHook(WalHook hook) = 0;
  virtual int TotalChanges() = 0;
  // An empty name means all schemas.
  virtual sqlite::sqliteh::TxnState TxnState(std::string_view schema) = 0;
};

// What StepResult hands back in every case, failure or not.
struct StepSummary {
  bool row = false;
  int64_t rowid = 0;    // the connection's last insert row id after the step
  int64_t changes = 0;  // rows changed by the step
  std::chrono::nanoseconds duration{0};
  platform::Status status;
};

struct ResetSummary {
  std::chrono::nanoseconds duration{0};  // since StartTimer; 0 when it never ran
  platform::Status status;
};

// A prepared statement; it belongs to its connection. Parameters count from 1, columns
// from 0. Column views (ColumnBlob) stay valid until the statement next steps, resets or
// is finalized. Destroying a statement finalizes it.
class Stmt {
 public:
  virtual ~Stmt() = default;

  // An empty byte string binds NULL.
  virtual platform::Status BindBlob64(int pos, std::span<const uint8_t> bytes) = 0;
  virtual platform::Status BindDouble(int pos, double v) = 0;
  virtual platform::Status BindInt64(int pos, int64_t v) = 0;
  virtual platform::Status BindNull(int pos) = 0;
  virtual int BindParameterCount() = 0;
  // 0 when absent or when the name is 256 bytes or longer.
  virtual int BindParameterIndex(std::string_view name) = 0;
  // Tries ":" + name, "@" + name, "?" + name; 0 when none matches ("$" is not tried).
  virtual int BindParameterIndexSearch(std::string_view name) = 0;
  virtual std::string BindParameterName(int pos) = 0;
  // An empty text binds an empty text, not NULL; zero bytes inside are kept.
  virtual platform::Status BindText64(int pos, std::string_view text) = 0;
  virtual platform::Status BindZeroBlob64(int pos, uint64_t length) = 0;
  virtual platform::Status ClearBindings() = 0;
  // A view of SQLite's buffer (no copy); empty for NULL.
  virtual std::span<const uint8_t> ColumnBlob(int col) = 0;
  virtual int ColumnCount() = 0;
  virtual std::string ColumnDatabaseName(int col) = 0;
  // Interned in the connection: valid while the connection lives; empty when none.
  virtual std::string_view ColumnDeclType(int col) = 0;
  virtual double ColumnDouble(int col) = 0;
  virtual int64_t ColumnInt64(int col) = 0;
  virtual std::string ColumnName(int col) = 0;
  virtual std::string ColumnTableName(int col) = 0;
  // A copy; empty for NULL.
  virtual std::string ColumnText(int col) = 0;
  virtual sqlite::sqliteh::ColumnType ColumnType(int col) = 0;
  // The statement's connection; null when the handle is empty.
  virtual DB* DBHandle() = 0;
  virtual std::string ExpandedSQL() = 0;
  virtual platform::Status Finalize() = 0;
  // Bindings stay.
  virtual platform::Status Reset() = 0;
  // Reset, then clear the bindings; reports the time since StartTimer.
  virtual ResetSummary ResetAndClear() = 0;
  virtual std::string SQL() = 0;
  virtual void StartTimer() = 0;
  // One step; on a row, fills column_types[i] for the first min(columns, size) columns.
  // Returns true for a row, false when done. Does not reset.
  virtual platform::Result<bool> Step(std::span<sqlite::sqliteh::ColumnType> column_types) = 0;
  // One step, then reset and clear the bindings, whatever the outcome.
  virtual StepSummary StepResult() = 0;
};

// A connection's number within its pool: 0 for the writer, 1.. for the readers.
using TraceConnID = int;

// Told of transaction events by a pool, synchronously on the transaction's thread; must be
// safe for concurrent use. `err` is null when the operation succeeded.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void BeginTx(const platform::Context& ctx, TraceConnID id, std::string_view why, bool read_only,
                       const platform::Error* err) = 0;
  virtual void Close(TraceConnID id, const platform::Error* err) = 0;
  virtual void Commit(TraceConnID id, const platform::Error* err) = 0;
  virtual void Query(const platform::Context& ctx, TraceConnID id, std::string_view query,
                     std::chrono::nanoseconds duration, const platform::Error* err) = 0;
  virtual void Rollback(TraceConnID id, const platform::Error* err) = 0;
};

}  // namespace sqlite::sqliteh
