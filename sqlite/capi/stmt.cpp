// The statement handle over sqlite3_stmt*, with the three combined routines: the step
// that also resets (StepResult), reset-and-clear, and the step that reads column types.
#include "sqlite/capi/detail/handles.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sqlite::capi::detail {
namespace {

using platform::Status;
using sqlite::sqliteh::CodeAsError;

// The seconds are widened to 64 bits before scaling, and the nanosecond difference may be negative
// and still give the right sum: from 1 s 900,000,000 ns to 3 s 100,000,000 ns is 2,000,000,000 -
// 800,000,000 = 1,200,000,000 ns.
std::chrono::nanoseconds Elapsed(const timespec& from, const timespec& to) {
  return std::chrono::nanoseconds((static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 +
                                  (to.tv_nsec - from.tv_nsec));
}

timespec Monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// Brings StartTimer's time point into the form Elapsed takes, so it can be subtracted from a
// Monotonic reading: 5,250,000,000 ns becomes 5 s and 250,000,000 ns.
timespec ToTimespec(std::chrono::steady_clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC on this platform.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// SQLite reports an absent name or text as a null pointer, from which a std::string must not be
// built; here it becomes an empty string.
std::string CopyOf(const char* s) { return s ? std::string(s) : std::string(); }

// A text without a statement has no handle; SQLite's calls on one report misuse.
std::unexpected<platform::Error> Misuse() {
  return std::unexpected(sqlite::sqliteh::ErrCode(sqlite::sqliteh::code::kMisuse));
}

}  // namespace

// Finalize sets stmt_ to null, so a statement finalized by hand is not finalized a second time
// here.
Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Stmt::BindBlob64(int pos, std::span<const uint8_t> bytes) {
  if (!stmt_) return Misuse();
  // No data pointer for empty bytes: SQLite binds NULL.
  return CodeAsError(
      sqlite3_bind_blob64(stmt_, pos, bytes.empty() ? nullptr : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Stmt::BindDouble(int pos, double v) {
  if (!stmt_) return Misuse();
  return CodeAsError(sqlite3_bind_double(stmt_, pos, v));
}

Status Stmt::BindInt64(int pos, int64_t v) {
  if (!stmt_) return Misuse();
  return CodeAsError(sqlite3_bind_int64(stmt_, pos, v));
}

Status Stmt::BindNull(int pos) {
  if (!stmt_) return Misuse();
  return CodeAsError(sqlite3_bind_null(stmt_, pos));
}

int Stmt::BindParameterCount() { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

int Stmt::BindParameterIndex(std::string_view name) {
  // The limit leaves room for the terminator: at most 255 bytes are copied into the zero-filled
  // buffer, so the C string SQLite reads is ended. A string_view alone does not promise that.
  if (!stmt_ || name.size() >= 256) return 0;
  char buf[256] = {};
  std::memcpy(buf, name.data(), name.size());
  return sqlite3_bind_parameter_index(stmt_, buf);
}

// The first prefix that matches wins, so with both :id and @id in the text, "id" finds :id. The
// prefix counts towards BindParameterIndex's limit, so a bare name of 255 bytes is never found.
int Stmt::BindParameterIndexSearch(std::string_view name) {
  for (char prefix : {':', '@', '?'}) {
    std::string full(1, prefix);
    full += name;
    if (int pos = BindParameterIndex(full); pos > 0) return pos;
  }
  return 0;
}

std::string Stmt::BindParameterName(int pos) {
  return stmt_ ? CopyOf(sqlite3_bind_parameter_name(stmt_, pos)) : std::string();
}

Status Stmt::BindText64(int pos, std::string_view text) {
  if (!stmt_) return Misuse();
  if (text.empty()) {
    // A constant empty text that SQLite does not release: an empty text, not NULL.
    return CodeAsError(sqlite3_bind_text64(stmt_, pos, "", 0, SQLITE_STATIC, SQLITE_UTF8));
  }
  // One copy, handed over to SQLite, which releases it with free (also when the bind fails).
  char* copy = static_cast<char*>(std::malloc(text.size()));
  // The text is not empty here, so a null from malloc can only mean that memory ran out.
  if (copy == nullptr) return std::unexpected(sqlite::sqliteh::ErrCode(sqlite::sqliteh::code::kNoMem));
  std::memcpy(copy, text.data(), text.size());
  // The copy has no terminating zero; SQLite takes its end from the length passed. The memory must
  // come from malloc because free is the destructor given here.
  return CodeAsError(sqlite3_bind_text64(stmt_, pos, copy, text.size(), &std::free, SQLITE_UTF8));
}

Status Stmt::BindZeroBlob64(int pos, uint64_t length) {
  if (!stmt_) return Misuse();
  return CodeAsError(sqlite3_bind_zeroblob64(stmt_, pos, length));
}

Status Stmt::ClearBindings() {
  if (!stmt_) return Misuse();
  return CodeAsError(sqlite3_clear_bindings(stmt_));
}

std::span<const uint8_t> Stmt::ColumnBlob(int col) {
  if (!stmt_) return {};
  const void* data = sqlite3_column_blob(stmt_, col);
  // The size is asked for after sqlite3_column_blob, since fetching the blob may convert the value
  // and change its length. A blob of zero length comes back as the same empty span as NULL;
  // ColumnType tells them apart.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return {};
  return {static_cast<const uint8_t*>(data), static_cast<size_t>(n)};
}

int Stmt::ColumnCount() { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Stmt::ColumnDatabaseName(int col) {
  return stmt_ ? CopyOf(sqlite3_column_database_name(stmt_, col)) : std::string();
}

// Unlike the other name getters this returns a view, so the text goes through the connection's
// intern store instead of pointing into memory that belongs to the statement.
std::string_view Stmt::ColumnDeclType(int col) {
  return stmt_ ? db_->InternDeclType(sqlite3_column_decltype(stmt_, col)) : std::string_view();
}

double Stmt::ColumnDouble(int col) { return stmt_ ? sqlite3_column_double(stmt_, col) : 0; }

int64_t Stmt::ColumnInt64(int col) { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }

std::string Stmt::ColumnName(int col) { return stmt_ ? CopyOf(sqlite3_column_name(stmt_, col)) : std::string(); }

std::string Stmt::ColumnTableName(int col) {
  return stmt_ ? CopyOf(sqlite3_column_table_name(stmt_, col)) : std::string();
}

std::string Stmt::ColumnText(int col) {
  if (!stmt_) return {};
  // Text first, then its length: the length of the text form.
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (text == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// An empty handle reports NULL, in line with the zero or empty values the other column readers
// give in that case.
sqlite::sqliteh::ColumnType Stmt::ColumnType(int col) {
  return static_cast<sqlite::sqliteh::ColumnType>(stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL);
}

// SQLite's own handle is only tested for null; what the caller gets is the wrapper this statement
// holds.
sqlite::sqliteh::DB* Stmt::DBHandle() { return stmt_ && sqlite3_db_handle(stmt_) ? db_ : nullptr; }

std::string Stmt::ExpandedSQL() {
  if (!stmt_) return {};
  char* text = sqlite3_expanded_sql(stmt_);
  std::string copy = CopyOf(text);
  // The expanded text is allocated by SQLite and belongs to the caller, so it is released with
  // sqlite3_free, after the copy. A null text gives an empty copy, and freeing null does nothing.
  sqlite3_free(text);
  return copy;
}

// Finalizing null is a harmless no-op in SQLite that returns OK, so a second call succeeds. The
// code may repeat the failure of the latest step; the statement is gone even then, which is why
// stmt_ is cleared regardless.
Status Stmt::Finalize() {
  const int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return CodeAsError(rc);
}

// No null check is needed: sqlite3_reset accepts null and returns OK. On a real statement the code
// can be that of the step before it, not a failure of the reset.
Status Stmt::Reset() { return CodeAsError(sqlite3_reset(stmt_)); }

sqlite::sqliteh::ResetSummary Stmt::ResetAndClear() {
  sqlite::sqliteh::ResetSummary r;
  // With a timer running, an empty handle still goes on and reports its duration; only without
  // both is there nothing to do.
  if (!start_ && !stmt_) return r;
  duration_ = std::chrono::nanoseconds::zero();
  const int reset_rc = sqlite3_reset(stmt_);
  const int clear_rc = stmt_ ? sqlite3_clear_bindings(stmt_) : SQLITE_OK;
  // The reset's code takes precedence because it carries the failure of the preceding step. The
  // bindings are cleared in either case.
  r.status = CodeAsError(reset_rc != SQLITE_OK ? reset_rc : clear_rc);
  // start_ is kept, so another call without a new StartTimer measures from the same start.
  if (start_) {
    duration_ = Elapsed(ToTimespec(*start_), Monotonic());
    r.duration = duration_;
  }
  return r;
}

std::string Stmt::SQL() { return stmt_ ? CopyOf(sqlite3_sql(stmt_)) : std::string(); }

void Stmt::StartTimer() { start_ = std::chrono::steady_clock::now(); }

platform::Result<bool> Stmt::Step(std::span<sqlite::sqliteh::ColumnType> column_types) {
  if (!stmt_) return Misuse();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    if (!column_types.empty()) {
      // The smaller count keeps the writes inside the caller's span and the reads inside the row;
      // entries beyond it keep their old values.
      const size_t n = std::min(static_cast<size_t>(sqlite3_column_count(stmt_)), column_types.size());
      for (size_t i = 0; i < n; ++i) {
        column_types[i] = static_cast<sqlite::sqliteh::ColumnType>(sqlite3_column_type(stmt_, static_cast<int>(i)));
      }
    }
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  // Noted straight after the step, before another call on the connection can replace SQLite's
  // message for it.
  db_->NoteStepFailure(rc);
  return std::unexpected(sqlite::sqliteh::ErrCode(rc));
}

sqlite::sqliteh::StepSummary Stmt::StepResult() {
  // The members are cleared first, so an early return on an empty handle leaves no figures from an
  // earlier step behind.
  rowid_ = changes_ = 0;
  duration_ = std::chrono::nanoseconds::zero();
  sqlite::sqliteh::StepSummary r;
  if (!stmt_) {
    r.status = Misuse();
    return r;
  }
  const timespec before = Monotonic();
  const int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) db_->NoteStepFailure(rc);
  // Row id and change count belong to the connection, not the statement, so they are read before
  // anything else can run on it.
  sqlite3* db = sqlite3_db_handle(stmt_);
  rowid_ = sqlite3_last_insert_rowid(db);
  changes_ = static_cast<int64_t>(sqlite3_changes(db));
  // The results of reset and clear are dropped: a failed step would only be reported again by the
  // reset, and rc already holds its code.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // Taken after the clean-up, so the duration covers step, reset and clearing together.
  duration_ = Elapsed(before, Monotonic());

  r.rowid = rowid_;
  r.changes = changes_;
  r.duration = duration_;
  // Only tells that a row was there; after the reset its columns can no longer be read.
  r.row = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) r.status = std::unexpected(sqlite::sqliteh::ErrCode(rc));
  return r;
}

}  // namespace sqlite::capi::detail
