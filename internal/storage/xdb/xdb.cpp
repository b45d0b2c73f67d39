/*
 * Holds one SQLite pool per Database, hands out labelled read and write transactions from it, and
 * offers text-store functions that run inside a transaction the caller already has. Open must
 * succeed before a connection can be had; with no pool, both connection methods fail with
 * ErrPoolClosed. A caller opens a transaction, passes it to functions such as SaveText or
 * ListRows, then ends it with CloseReadWrite or CloseReadOnly. Text is encrypted on its way into a
 * table and decrypted on its way out, while ids stay readable. The mutex covers the pool pointer,
 * the file name and the reader labels, not the database work itself.
 */
#include "internal/storage/xdb/xdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/encoders/aes/aes.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::storage::xdb {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;

// Steps a statement that returns no rows.
Status StepDone(sqlite::sqliteh::Stmt& stmt) {
  // A plain write finishes in one step, so whether a row came back is ignored and just a failure
  // is passed on.
  auto r = stmt.Step({});
  if (!r) return std::unexpected(WithMessage(stmt, r.error()));
  return {};
}

Status BindText(sqlite::sqliteh::Stmt& stmt, int pos, std::string_view text) {
  if (auto ok = stmt.BindText64(pos, text); !ok) return std::unexpected(WithMessage(stmt, ok.error()));
  return {};
}

// Creates the file with owner-only access before SQLite opens it, so it does not start with a
// wider mode. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
Status SecureFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(platform::ErrnoError("open " + path, errno));
  // An existing file keeps its mode on open: narrow it.
  const int rc = ::fchmod(fd, 0600);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(platform::ErrnoError("chmod " + path, err));
  // SQLite gives the WAL and shared-memory files the database file's mode when it makes
  // them; files left by an earlier run are narrowed here.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    // For "traffic.db" the first name tried is "traffic.db-wal". A side file that does not exist
    // is normal, so ENOENT is passed over; any other failure stops the open.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      return std::unexpected(platform::ErrnoError("chmod " + side, errno));
    }
  }
  return {};
}

}  // namespace

// --- Database ------------------------------------------------------------------------

Database::~Database() = default;

Status Database::Open(const std::string& filename, int pool_size, sqlite::sqlitepool::SetupFunc setup,
                      sqlite::sqliteh::Tracer* tracer) {
  if (auto ok = SecureFile(filename); !ok) return ok;
  // The new pool is built before the old one is touched, so a failure here leaves the Database as
  // it was.
  auto pool = sqlite::sqlitepool::Pool::NewPool(filename, pool_size, std::move(setup), tracer);
  if (!pool) return std::unexpected(pool.error());
  std::shared_ptr<sqlite::sqlitepool::Pool> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(pool_);
    pool_ = std::shared_ptr<sqlite::sqlitepool::Pool>(std::move(*pool));
    filename_ = filename;
    // Labels are keyed by connections of the pool being replaced and mean nothing for the new one.
    labels_.clear();
  }
  // Closed after the mutex is released, so that other callers needing the pool pointer or a label
  // are not held up meanwhile.
  if (old) (void)old->Close();
  read_only_ = 0;
  read_write_ = 0;
  return {};
}

// Detaches the pool under the lock and closes it outside. A second call finds null and does
// nothing.
void Database::Close() {
  std::shared_ptr<sqlite::sqlitepool::Pool> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(pool_);
  }
  if (old) (void)old->Close();
}

bool Database::IsOpen() {
  std::lock_guard lock(mu_);
  return pool_ != nullptr;
}

// Returns a shared copy, so the pool object stays alive for the caller even if Open or Close swaps
// it out right after.
std::shared_ptr<sqlite::sqlitepool::Pool> Database::pool() {
  std::lock_guard lock(mu_);
  return pool_;
}

int Database::WriterWaiters() {
  auto p = pool();
  return p ? p->Waiters(true) : 0;
}

// Removes the label as it reads it, so one entry serves one read transaction; an unknown
// connection gives an empty label.
std::string Database::TakeLabel(Rx& rx) {
  std::lock_guard lock(mu_);
  auto it = labels_.find(rx.DB());
  if (it == labels_.end()) return "";
  std::string label = std::move(it->second);
  labels_.erase(it);
  return label;
}

Result<Tx> Database::ReadWriteConnection(const platform::Context& ctx, std::string_view label) {
  auto p = pool();
  if (!p) return std::unexpected(sqlite::sqlitepool::ErrPoolClosed());
  auto tx = p->BeginTx(ctx, label);
  if (!tx) return tx;
  const int count = ++read_write_;
  // The commit callback can run after the caller's string_view has gone, so it needs its own copy.
  // It also captures this, so the Database must outlive the transaction.
  std::string owned_label(label);
  // Counted down when the transaction commits, here or by a caller that commits itself
  // (to see the outcome) before closing.
  tx->OnCommit = [this, owned_label] {
    const int left = --read_write_;
    platform::log::Debugf(texts_.read_write_closed, owned_label, left);
  };
  platform::log::Debugf(texts_.read_write_opened, label, count);
  return tx;
}

Status Database::CloseReadWrite(Tx& tx) {
  if (!tx.Live()) return {};  // committed by its opener
  auto ok = tx.Commit();
  if (!ok) platform::log::Warnf(texts_.commit_failed, ok.error());
  return ok;
}

Result<Rx> Database::ReadOnlyConnection(const platform::Context& ctx, std::string_view label) {
  auto p = pool();
  if (!p) return std::unexpected(sqlite::sqlitepool::ErrPoolClosed());
  auto rx = p->BeginRx(ctx, label);
  if (!rx) return rx;
  const int count = ++read_only_;
  {
    std::lock_guard lock(mu_);
    labels_[rx->DB()] = std::string(label);
  }
  platform::log::Debugf(texts_.read_only_opened, label, count);
  return rx;
}

void Database::CloseReadOnly(Rx& rx) {
  if (!rx.Live()) return;
  // Taken while rx still holds its connection: labels_ is keyed by that connection, which another
  // reader may be handed once this one has ended.
  std::string label = TakeLabel(rx);
  rx.Rollback();
  const int count = --read_only_;
  platform::log::Debugf(texts_.read_only_closed, label, count);
}

// Runs the statements in order within a single transaction and stops at the first failure. The
// number in the error counts from 0, so a failing second statement is reported as 1.
Status CreateTables(Database& db, std::string_view label, const std::vector<std::string>& statements) {
  return WithTx(db, platform::Context::Background(), label, [&](Tx& tx) -> Status {
    for (size_t i = 0; i < statements.size(); ++i) {
      if (auto ok = tx.Exec(statements[i]); !ok) {
        return std::unexpected(platform::Errorf("%d %q failed: %w", i, statements[i], ok.error()));
      }
    }
    return {};
  });
}

// --- text store ------------------------------------------------------------------------

std::string CreateJsonTable(std::string_view table) {
  // IF NOT EXISTS lets this run on every start. The text primary key still leaves SQLite's
  // implicit rowid in place, which ListRows selects.
  return platform::Sprintf("CREATE TABLE IF NOT EXISTS %s (id TEXT PRIMARY KEY,\tvalue TEXT);", table);
}
std::string CreateTextTable(std::string_view table) { return CreateJsonTable(table); }

Status SaveText(Tx& tx, std::string_view table, std::string_view id, std::string_view text) {
  // Encrypting comes first, so a failure here writes nothing.
  auto stored = encoders::aes::EncryptString(text);
  if (!stored) {
    platform::log::Errorf("error encrypting %s", id);
    return std::unexpected(stored.error());
  }
  // SQLite binds values but not table names, so the name is formatted into the statement. $v
  // appears twice yet is one parameter, number 2. Updating on conflict keeps the existing row and
  // its rowid, where a replace would make a new one.
  auto stmt = tx.Prepare(
      platform::Sprintf("INSERT INTO %s (id, value) VALUES ($n, $v) ON CONFLICT(id) DO UPDATE SET value=$v;", table));
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  if (auto ok = BindText(**stmt, 1, id); !ok) return ok;
  if (auto ok = BindText(**stmt, 2, *stored); !ok) return ok;
  return StepDone(**stmt);
}

Result<std::string> GetText(Rx& rx, std::string_view table, std::string_view id) {
  auto stmt = rx.Prepare(platform::Sprintf("SELECT value from %s where id = $n", table));
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  if (auto ok = BindText(**stmt, 1, id); !ok) return std::unexpected(ok.error());
  auto row = (*stmt)->Step({});
  if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
  // A missing id gives an empty string, not an error.
  if (!*row) return std::string();
  auto text = encoders::aes::DecryptString((*stmt)->ColumnText(0));
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

Result<std::vector<std::string>> ListTexts(Rx& rx, std::string_view table) {
  auto rows = ListRows(rx, table);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (Row& r : *rows) {
    // A row that cannot be decrypted is logged but keeps its place in the result, with its text as
    // stored.
    if (r.error) platform::log::Warnf("error decrypting string %s", *r.error);
    out.push_back(std::move(r.text));
  }
  return out;
}

// Rows come in text order of id, so "10" precedes "9". A row that fails to decrypt carries its
// error and its stored text, and the walk goes on; a failing step discards the rows gathered so
// far.
Result<std::vector<Row>> ListRows(Rx& rx, std::string_view table) {
  auto stmt = rx.Prepare(platform::Sprintf("SELECT rowid, id, value from %s order by id", table));
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  std::vector<Row> out;
  for (;;) {
    auto row = (*stmt)->Step({});
    if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
    if (!*row) break;
    Row r{.rowid = (*stmt)->ColumnInt64(0), .id = (*stmt)->ColumnText(1), .text = (*stmt)->ColumnText(2)};
    auto text = encoders::aes::DecryptString(r.text);
    if (text) {
      r.text = std::move(*text);
    } else {
      r.error = std::move(text.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Only logs; leaving the row out is up to the caller.
void WarnUnreadableRow(std::string_view table, const Row& row, const platform::Error& error) {
  platform::log::Warnf("%s %q cannot be read, skipped: %s", table, row.id, error);
}

// Failures also give 0, so a result of 0 does not prove the table is empty.
int64_t CountTableEntries(Rx& rx, std::string_view table) {
  auto stmt = rx.Prepare(platform::Sprintf("SELECT count(*) from %s", table));
  if (!stmt) return 0;
  ResetOnExit reset{*stmt};
  auto row = (*stmt)->Step({});
  if (!row || !*row) return 0;
  return (*stmt)->ColumnInt64(0);
}

// An id with no row is not an error: the delete simply matches nothing.
Status DeleteEntry(Tx& tx, std::string_view table, std::string_view id) {
  auto stmt = tx.Prepare(platform::Sprintf("DELETE FROM %s WHERE id = $n", table));
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  if (auto ok = BindText(**stmt, 1, id); !ok) return ok;
  return StepDone(**stmt);
}

Status DeleteAllEntries(Tx& tx, std::string_view table) {
  auto stmt = tx.Prepare(platform::Sprintf("DELETE FROM %s", table));
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  return StepDone(**stmt);
}

std::string Version(Rx& rx) {
  auto stmt = rx.Prepare("SELECT sqlite_version()");
  if (!stmt) return "unknown";
  ResetOnExit reset{*stmt};
  auto row = (*stmt)->Step({});
  if (!row || !*row) return "unknown";
  return (*stmt)->ColumnText(0);
}

// Adds the connection's latest SQLite message while keeping the kind and code, so callers that
// test those see no change. Call it right after the failure, since a later call on the same
// connection can replace the message.
platform::Error WithMessage(sqlite::sqliteh::Stmt& stmt, const platform::Error& err) {
  auto* db = stmt.DBHandle();
  if (!db) return err;
  return platform::Error(platform::Sprintf("%v: %s", err, db->ErrMsg()), err.kind(), err.code());
}

std::string BlobText(std::span<const uint8_t> b) {
  // The length is passed explicitly, so zero bytes survive: the bytes 97, 0, 98 give a string of
  // size 3.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qx::storage::xdb
