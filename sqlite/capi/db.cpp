// The connection handle over sqlite3*: each operation is one SQLite call.
#include "sqlite/capi/detail/handles.h"

#include <sqlite3.h>

#include <string>

namespace sqlite::capi::detail {
namespace {

// SQLite wants NUL-terminated names; a view may not be.
std::string Terminated(std::string_view s) { return std::string(s); }

}  // namespace

// After a successful Close the pointer is null and there is nothing left to release.
DB::~DB() {
  if (db_ != nullptr) {
    // The registry is keyed by address, so the entry must go before the close: a later connection
    // could get the same address and inherit the hook.
    RegisterWalHook(db_, nullptr);
    // Unlike sqlite3_close, waits for statements still alive and frees the connection
    // with the last of them.
    sqlite3_close_v2(db_);
  }
}

// SQLite has one write-ahead-log hook per connection and uses it for automatic checkpoints too, so
// this call and SetWALHook displace each other; the later one wins.
platform::Status DB::AutoCheckpoint(int pages) {
  return sqlite::sqliteh::CodeAsError(sqlite3_wal_autocheckpoint(db_, pages));
}

void DB::BusyTimeout(std::chrono::nanoseconds d) {
  sqlite3_busy_timeout(db_, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

int DB::Changes() { return sqlite3_changes(db_); }

sqlite::sqliteh::CheckpointResult DB::Checkpoint(std::string_view db_name, sqlite::sqliteh::Checkpoint mode) {
  sqlite::sqliteh::CheckpointResult r;
  const std::string name = Terminated(db_name);
  // An empty name is passed as null, which checkpoints the attached databases together.
  const int rc = sqlite3_wal_checkpoint_v2(db_, db_name.empty() ? nullptr : name.c_str(), static_cast<int>(mode),
                                           &r.log_frames, &r.checkpointed_frames);
  r.status = sqlite::sqliteh::CodeAsError(rc);
  return r;
}

platform::Status DB::Close() {
  RegisterWalHook(db_, nullptr);
  const int rc = sqlite3_close(db_);
  if (rc == SQLITE_OK) db_ = nullptr;  // SQLITE_BUSY leaves the connection open and usable
  return sqlite::sqliteh::CodeAsError(rc);
}

platform::Status DB::DisableFunction(std::string_view name, int num_args) {
  const std::string fn = Terminated(name);
  // Null callbacks remove the form with this argument count; forms with other counts keep working.
  return sqlite::sqliteh::CodeAsError(
      sqlite3_create_function(db_, fn.c_str(), num_args, SQLITE_ANY, nullptr, nullptr, nullptr, nullptr));
}

std::string DB::ErrMsg() {
  // SQLite may overwrite this text on the next call, so it is copied at once.
  const char* msg = sqlite3_errmsg(db_);
  return msg ? std::string(msg) : std::string();
}

sqlite::sqliteh::Code DB::ExtendedErrCode() { return sqlite3_extended_errcode(db_); }

// Autocommit is off from BEGIN until the transaction ends.
bool DB::InTransaction() { return sqlite3_get_autocommit(db_) == 0; }

// SQLite allows this from another thread while a statement runs, as long as the connection is not
// closed meanwhile.
void DB::Interrupt() { sqlite3_interrupt(db_); }

int64_t DB::LastInsertRowid() { return sqlite3_last_insert_rowid(db_); }

// Must run right after the failed step, before another call changes the message. The result reads
// like "SQLITE_CONSTRAINT: UNIQUE constraint failed: u.k", with the error's kind and code kept.
void DB::NoteStepFailure(int rc) {
  const platform::Error code = sqlite::sqliteh::ErrCode(rc);
  last_step_failure_ = platform::Error(code.message() + ": " + ErrMsg(), code.kind(), code.code());
}

platform::Result<sqlite::sqliteh::Prepared> DB::Prepare(std::string_view sql, sqlite::sqliteh::PrepareFlags flags) {
  // The length passed counts the terminating zero, which spares SQLite a copy.
  const std::string text(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size() + 1), static_cast<unsigned>(flags),
                                    &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);  // SQLite hands back none on failure; harmless when null
    return std::unexpected(sqlite::sqliteh::ErrCode(rc));
  }
  // The tail points into the local copy, so it is turned into an offset in the caller's text. For
  // "SELECT 1; SELECT 2" it is 9, leaving " SELECT 2". The limit below covers a tail past the
  // terminating zero, where substr would throw.
  size_t consumed = tail ? static_cast<size_t>(tail - text.c_str()) : sql.size();
  if (consumed > sql.size()) consumed = sql.size();
  // A null statement, from blank or comment text, is wrapped as well. The remaining text is a
  // view, valid as long as the caller's SQL.
  return sqlite::sqliteh::Prepared{std::make_unique<Stmt>(this, stmt), sql.substr(consumed)};
}

void DB::SetWALHook(sqlite::sqliteh::WalHook hook) {
  // Registered before the forwarder is installed, so the first commit finds it. A null hook just
  // removes the entry; the forwarder then does nothing.
  RegisterWalHook(db_, std::move(hook));
  sqlite3_wal_hook(db_, &ForwardWalHook, nullptr);
}

int DB::TotalChanges() { return sqlite3_total_changes(db_); }

sqlite::sqliteh::TxnState DB::TxnState(std::string_view schema) {
  const std::string name = Terminated(schema);
  // The cast relies on the enum having SQLite's own numbers.
  return static_cast<sqlite::sqliteh::TxnState>(sqlite3_txn_state(db_, schema.empty() ? nullptr : name.c_str()));
}

// Entries are not removed, so a returned view lives as long as this object, even after the
// statement is gone.
std::string_view DB::InternDeclType(const char* decltype_text) {
  if (decltype_text == nullptr) return {};
  const std::string_view text(decltype_text);
  if (auto it = decltypes_.find(text); it != decltypes_.end()) return *it;
  return *decltypes_.emplace(text).first;
}

}  // namespace sqlite::capi::detail
