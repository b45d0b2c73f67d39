#pragma once
// A pool of SQLite connections to one file: connection 0 is the only writer, the others
// are read-only ("PRAGMA query_only=true"). All work happens in labelled transactions:
// BeginTx gives a write transaction (Tx, "BEGIN IMMEDIATE;") on the writer, BeginRx a
// read transaction (Rx, "BEGIN;") on a reader. Statements are prepared once per
// connection and cached under their full text until the connection closes.
//
// Threads: every Pool operation may be called from many threads at once. A begin blocks
// its thread until a connection is free, the context ends or the pool closes; waiters on
// the same queue are served in the order they started to wait. Call it from worker
// threads, never from a reactor thread. A transaction belongs to the thread that began it.
// Errors: the closed-pool failure has kind kCancelled and the text
// "context canceled: sqlitepool closed"; SQLite failures carry kind kSqlite and the code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "sqlite/sqliteh/sqliteh.h"

namespace sqlite::sqlitepool {

struct Conn;
class Pool;

// Runs once on every new connection before it joins the pool (busy time-out, pragmas).
using SetupFunc = std::function<platform::Status(sqlite::sqliteh::DB&)>;

// A read transaction on a reader, or the inner part of a Tx on the writer. Ended by
// Rollback; a live Rx that is destroyed rolls back. Methods of an ended transaction fail
// with "tx already done".
class Rx {
 public:
  Rx(Rx&& other) noexcept;
  Rx& operator=(Rx&& other) = delete;
  virtual ~Rx();

  // Runs the first statement of `sql` for one step (rows after the first are not read),
  // then resets it. A failure reads "<code name>: <connection message>" and keeps the code.
  platform::Status Exec(std::string_view sql);
  // The connection's cached statement for `sql`, prepared on first use. The statement
  // belongs to the connection; a caller that steps it resets it before the transaction
  // ends. A text that cannot be prepared, or holds no statement, fails and is not cached.
  platform::Result<sqlite::sqliteh::Stmt*> Prepare(std::string_view sql);
  // The connection, for work directly on it; null once the transaction ended.
  sqlite::sqliteh::DB* DB();
  // Ends the transaction with "ROLLBACK;"; does nothing once ended. Called on the inner
  // Rx of a Tx, or when SQLite refuses the ROLLBACK, it stops the process.
  void Rollback();
  bool Live() const { return conn_ != nullptr; }

  // Runs once after the ROLLBACK statement, then is cleared.
  std::function<void()> OnRollback;

 protected:
  friend class Pool;
  Rx(Conn* conn, bool in_tx) : conn_(conn), in_tx_(in_tx) {}
  // Puts the connection back and returns it; the transaction has ended.
  Conn* Release();

  Conn* conn_;  // null once ended
  bool in_tx_;  // the inner part of a Tx
};

// A write transaction on the writer. Ended by Commit (a live Tx that is destroyed rolls
// back). Exec, Prepare and DB are those of its inner Rx; pass a Tx where an Rx is asked for.
class Tx : public Rx {
 public:
  Tx(Tx&& other) noexcept;
  ~Tx() override;

  // "COMMIT;". The writer goes back to the pool whatever the outcome; a COMMIT that fails
  // (for example "database is locked") is rolled back first, so later writes work, and
  // its failure is returned. When SQLite already ended the transaction itself after a
  // failed statement (a full disk, an I/O error), nothing was stored and the failure
  // names that statement's code ("SQLITE_FULL: ..."). Fails with "tx already done" once
  // ended.
  platform::Status Commit();
  // "ROLLBACK;"; does nothing once ended; stops the process when SQLite refuses it while
  // the transaction is still open.
  void Rollback();

  // Runs once after the COMMIT statement, whatever its outcome; then both hooks are cleared.
  std::function<void()> OnCommit;
  // Adds `action` to run after a successful commit (in the order added, on the committing
  // thread, after OnCommit, with the writer back in the pool); dropped otherwise.
  void AfterCommit(std::function<void()> action);

 private:
  std::vector<std::function<void()>> after_commit_;

  friend class Pool;
  explicit Tx(Conn* conn) : Rx(conn, true) {}
};

class Pool {
 public:
  // Opens `pool_size` (at least 2) connections to `filename`, runs `setup` on each and
  // makes all but the first read-only. `tracer` (may be null) must outlive the pool.
  // Failures read "sqlitepool.NewPool: <cause>"; connections already opened are closed.
  static platform::Result<std::unique_ptr<Pool>> NewPool(const std::string& filename, int pool_size, SetupFunc setup,
                                                         sqlite::sqliteh::Tracer* tracer);
  // Closes the pool if it is still open; every transaction must have ended.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for the writer. `why` labels the transaction for the tracer.
  platform::Result<Tx> BeginTx(const platform::Context& ctx, std::string_view why);
  // Waits for a reader.
  platform::Result<Rx> BeginRx(const platform::Context& ctx, std::string_view why);

  // Raises the closed signal (waiting begins fail with the closed-pool failure), then
  // waits for every connection to come back and closes it. A second Close fails with
  // "pool already closed".
  platform::Status Close();

  // How many begin operations are waiting for the writer (write) or a reader.
  int Waiters(bool write) const;

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs every statement of `script` for one step each on a bare connection (statements
// are not cached). A text with no statement left (white space, comments) ends the script.
platform::Status ExecScript(sqlite::sqliteh::DB& db, std::string_view script);

// The failure a begin returns when the pool closes: "context canceled: sqlitepool closed".
const platform::Error& ErrPoolClosed();

}  // namespace sqlite::sqlitepool
