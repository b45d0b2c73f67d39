#pragma once
// Inside the binding only: the concrete handles over sqlite3* and sqlite3_stmt*.
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sqlite/sqliteh/sqliteh.h"

namespace sqlite::capi::detail {

class Stmt;

// Lets string-keyed sets and maps be searched with a view, without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class DB final : public sqlite::sqliteh::DB {
 public:
  explicit DB(sqlite3* db) : db_(db) {}
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  platform::Status AutoCheckpoint(int pages) override;
  void BusyTimeout(std::chrono::nanoseconds d) override;
  int Changes() override;
  sqlite::sqliteh::CheckpointResult Checkpoint(std::string_view db_name, sqlite::sqliteh::Checkpoint mode) override;
  platform::Status Close() override;
  platform::Status DisableFunction(std::string_view name, int num_args) override;
  std::string ErrMsg() override;
  sqlite::sqliteh::Code ExtendedErrCode() override;
  bool InTransaction() override;
  void Interrupt() override;
  int64_t LastInsertRowid() override;
  std::optional<platform::Error> LastStepFailure() override { return last_step_failure_; }
  platform::Result<sqlite::sqliteh::Prepared> Prepare(std::string_view sql,
                                                      sqlite::sqliteh::PrepareFlags flags) override;
  void SetWALHook(sqlite::sqliteh::WalHook hook) override;
  int TotalChanges() override;
  sqlite::sqliteh::TxnState TxnState(std::string_view schema) override;

  // Keeps a failed step's code and the connection's message for LastStepFailure.
  void NoteStepFailure(int rc);

  // The interned copy of a declared column type.
  std::string_view InternDeclType(const char* decltype_text);

 private:
  sqlite3* db_;  // null once closed
  // Interned declared column types.
  std::unordered_set<std::string, StringHash, std::equal_to<>> decltypes_;
  std::optional<platform::Error> last_step_failure_;
};

class Stmt final : public sqlite::sqliteh::Stmt {
 public:
  Stmt(DB* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt() override;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  platform::Status BindBlob64(int pos, std::span<const uint8_t> bytes) override;
  platform::Status BindDouble(int pos, double v) override;
  platform::Status BindInt64(int pos, int64_t v) override;
  platform::Status BindNull(int pos) override;
  int BindParameterCount() override;
  int BindParameterIndex(std::string_view name) override;
  int BindParameterIndexSearch(std::string_view name) override;
  std::string BindParameterName(int pos) override;
  platform::Status BindText64(int pos, std::string_view text) override;
  platform::Status BindZeroBlob64(int pos, uint64_t length) override;
  platform::Status ClearBindings() override;
  std::span<const uint8_t> ColumnBlob(int col) override;
  int ColumnCount() override;
  std::string ColumnDatabaseName(int col) override;
  std::string_view ColumnDeclType(int col) override;
  double ColumnDouble(int col) override;
  int64_t ColumnInt64(int col) override;
  std::string ColumnName(int col) override;
  std::string ColumnTableName(int col) override;
  std::string ColumnText(int col) override;
  sqlite::sqliteh::ColumnType ColumnType(int col) override;
  sqlite::sqliteh::DB* DBHandle() override;
  std::string ExpandedSQL() override;
  platform::Status Finalize() override;
  platform::Status Reset() override;
  sqlite::sqliteh::ResetSummary ResetAndClear() override;
  std::string SQL() override;
  void StartTimer() override;
  platform::Result<bool> Step(std::span<sqlite::sqliteh::ColumnType> column_types) override;
  sqlite::sqliteh::StepSummary StepResult() override;

 private:
  DB* db_;
  sqlite3_stmt* stmt_;  // null for a text without a statement, and once finalized
  std::optional<std::chrono::steady_clock::time_point> start_;  // set by StartTimer
  int64_t rowid_ = 0;
  int64_t changes_ = 0;
  std::chrono::nanoseconds duration_{0};
};

// Text interned for the life of the process (database names reported to hooks).
std::string_view InternName(std::string_view name);
// Makes sure sqlite3_initialize ran once.
void EnsureInitialized();
// The forwarding write-ahead-log hook's registry.
void RegisterWalHook(sqlite3* db, sqlite::sqliteh::WalHook hook);
int ForwardWalHook(void* arg, sqlite3* db, const char* name, int pages);

}  // namespace sqlite::capi::detail
