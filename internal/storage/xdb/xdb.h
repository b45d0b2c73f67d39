#pragma once
// The generic text store of the databases: tables of (id, value) rows whose values pass
// through stored-value encryption, and Database, one SQLite file with its connection pool,
// labelled transactions and counters of open transactions.
//
// Threads: every operation blocks its thread (pool waits, SQLite I/O); call it from worker
// threads, never from a reactor thread. A transaction belongs to the thread that opened it.
// The table argument is always one of the program's fixed table names, never user input.
// Errors: SQLite failures have kind kSqlite; encryption failures kEncryption; JSON reading
// failures kInvalidArgument.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/config/json.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "sqlite/sqlitepool/pool.h"

namespace qx::storage::xdb {

using Rx = sqlite::sqlitepool::Rx;
using Tx = sqlite::sqlitepool::Tx;

// The debug and warning lines of one database's transactions (printf formats).
struct LogTexts {
  const char* read_write_opened;  // label, count
  const char* read_write_closed;  // label, count
  const char* read_only_opened;   // label, count
  const char* read_only_closed;   // label, count
  const char* commit_failed;      // error
};

// One database file: pool, counters and the labels of the open transactions.
class Database {
 public:
  explicit Database(LogTexts texts) : texts_(texts) {}
  ~Database();

  // Creates the file with mode 0600 when missing and narrows an existing file (and its
  // WAL and shared-memory files) to 0600, then opens the pool. Replaces an earlier pool.
  platform::Status Open(const std::string& filename, int pool_size, sqlite::sqlitepool::SetupFunc setup,
                        sqlite::sqliteh::Tracer* tracer);
  // Closes the pool (tests); every transaction must have ended.
  void Close();
  bool IsOpen();
  const std::string& FileName() const { return filename_; }

  // Waits for the writer and begins a write transaction.
  platform::Result<Tx> ReadWriteConnection(const platform::Context& ctx, std::string_view label);
  // Commits; a failure is logged (`commit_failed`) and returned, and nothing of the
  // transaction is stored. Nothing (no error) for an ended transaction.
  platform::Status CloseReadWrite(Tx& tx);
  platform::Result<Rx> ReadOnlyConnection(const platform::Context& ctx, std::string_view label);
  // Rolls back; nothing for an ended transaction.
  void CloseReadOnly(Rx& rx);

  int ReadOnlyConnectionCount() const { return read_only_.load(); }
  int ReadWriteConnectionCount() const { return read_write_.load(); }
  // Begins waiting for the writer (tests and benchmarks).
  int WriterWaiters();

 private:
  std::string TakeLabel(Rx& rx);
  std::shared_ptr<sqlite::sqlitepool::Pool> pool();

  const LogTexts texts_;
  std::string filename_;
  std::mutex mu_;
  std::shared_ptr<sqlite::sqlitepool::Pool> pool_;  // guarded by mu_
  std::map<const void*, std::string> labels_;       // open transaction (its connection) -> label; mu_
  std::atomic<int32_t> read_only_{0};
  std::atomic<int32_t> read_write_{0};
};

// Commits the transaction it holds when it goes out of scope (also as an exception
// leaves), or earlier through Commit; both through Database::CloseReadWrite.
class CommitOnExit {
 public:
  CommitOnExit(Database& db, Tx& tx) : db_(db), tx_(tx) {}
  ~CommitOnExit() { (void)db_.CloseReadWrite(tx_); }
  platform::Status Commit() { return db_.CloseReadWrite(tx_); }
  CommitOnExit(const CommitOnExit&) = delete;
  CommitOnExit& operator=(const CommitOnExit&) = delete;

 private:
  Database& db_;
  Tx& tx_;
};

// The step of WithTx whose error it returned.
enum class TxStep { kBegin, kWork, kCommit };

// Begins a write transaction labelled `label`, runs `fn(tx)` and commits whatever `fn`
// returned: what `fn` wrote before it failed stays stored (after a failed statement that
// made SQLite end the transaction, nothing is). A transaction `fn` ended itself is left so;
// one `fn` leaves by an exception commits as the exception passes. `fn` returns Status or
// Result<T>; the outcome is the begin's error, else `fn`'s, else the commit's (also logged
// as `commit_failed`), else what `fn` returned. AfterCommit actions run only when the
// commit succeeds, before WithTx returns. On an error, `failed` (when given) says which
// step it came from; a commit `fn` made itself counts as `fn`'s work.
template <class F>
std::invoke_result_t<F&, Tx&> WithTx(Database& db, const platform::Context& ctx, std::string_view label, F&& fn,
                                     TxStep* failed = nullptr) {
  auto tx = db.ReadWriteConnection(ctx, label);
  if (!tx) {
    if (failed) *failed = TxStep::kBegin;
    return std::unexpected(tx.error());
  }
  CommitOnExit commit(db, *tx);
  auto result = std::invoke(fn, *tx);
  auto committed = commit.Commit();
  if (result && !committed) {
    if (failed) *failed = TxStep::kCommit;
    return std::unexpected(committed.error());
  }
  if (!result && failed) *failed = TxStep::kWork;
  return result;
}

// Runs "CREATE ..." statements in one write transaction labelled `label`; the first failure
// reads "%d %q failed: %s" (position from 0, statement, error).
platform::Status CreateTables(Database& db, std::string_view label, const std::vector<std::string>& statements);

// "CREATE TABLE IF NOT EXISTS %s (id TEXT PRIMARY KEY,\tvalue TEXT);"
std::string CreateJsonTable(std::string_view table);
std::string CreateTextTable(std::string_view table);

// Encrypts the text and inserts or replaces it under the id.
platform::Status SaveText(Tx& tx, std::string_view table, std::string_view id, std::string_view text);
// The decrypted text of the id; empty and no error when there is no row.
platform::Result<std::string> GetText(Rx& rx, std::string_view table, std::string_view id);
// Every value in id order, decrypted; a value that does not decrypt is logged and kept as stored.
platform::Result<std::vector<std::string>> ListTexts(Rx& rx, std::string_view table);
// One stored row: SQLite's row number, its id and the decrypted text, or why the value
// does not decrypt (the text is then the value as stored).
struct Row {
  int64_t rowid = 0;
  std::string id;
  std::string text;
  std::optional<platform::Error> error;
};
// Every row in id order.
platform::Result<std::vector<Row>> ListRows(Rx& rx, std::string_view table);
// A row that does not decrypt or read as a record: warns "%s %q cannot be read, skipped: %v"
// (table, id, error).
void WarnUnreadableRow(std::string_view table, const Row& row, const platform::Error& error);
// What a listing says of a row it leaves out.
using UnreadableRowWarning = void (*)(std::string_view table, const Row& row, const platform::Error& error);
// 0 when the query fails.
int64_t CountTableEntries(Rx& rx, std::string_view table);
// Deleting a missing id is no error.
platform::Status DeleteEntry(Tx& tx, std::string_view table, std::string_view id);
platform::Status DeleteAllEntries(Tx& tx, std::string_view table);
// "SELECT sqlite_version()"; "unknown" when the query fails.
std::string Version(Rx& rx);

// The record as two-space JSON, then SaveText under `id`.
template <class T>
platform::Status Save(Tx& tx, std::string_view table, const T& entity, std::string_view id) {
  return SaveText(tx, table, id, config::ToJson(entity));
}
// GetText, then JSON; a missing id fails with the JSON reader's error for empty input.
template <class T>
platform::Result<T> Get(Rx& rx, std::string_view table, std::string_view id) {
  auto text = GetText(rx, table, id);
  if (!text) return std::unexpected(text.error());
  return config::FromJson<T>(*text);
}
// ListRows, then JSON in id order; a row that does not decrypt or read is left out with
// the warning of `warn` (WarnUnreadableRow unless given).
template <class T>
platform::Result<std::vector<T>> ListReadable(Rx& rx, std::string_view table,
                                              UnreadableRowWarning warn = WarnUnreadableRow) {
  auto rows = ListRows(rx, table);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto v = row.error ? platform::Result<T>(std::unexpected(*row.error)) : config::FromJson<T>(row.text);
    if (!v) {
      warn(table, row, v.error());
      continue;
    }
    out.push_back(std::move(*v));
  }
  return out;
}
// ListTexts, then JSON in id order; the first text that does not read ends the list.
template <class T>
platform::Result<std::vector<T>> List(Rx& rx, std::string_view table) {
  auto texts = ListTexts(rx, table);
  if (!texts) return std::unexpected(texts.error());
  std::vector<T> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto v = config::FromJson<T>(text);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Resets a statement and clears its bindings when the scope ends, so the connection's
// cached statement is ready for the next user whatever path the caller takes.
struct ResetOnExit {
  sqlite::sqliteh::Stmt* stmt;
  ~ResetOnExit() { stmt->ResetAndClear(); }
};

// The error with the connection's message appended ("%v: %s"), keeping kind and code.
platform::Error WithMessage(sqlite::sqliteh::Stmt& stmt, const platform::Error& err);

// A blob column as a byte string.
std::string BlobText(std::span<const uint8_t> b);

}  // namespace qx::storage::xdb
