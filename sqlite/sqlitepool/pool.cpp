#include "sqlite/sqlitepool/pool.h"

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "sqlite/capi/capi.h"
#include "sqlite/sqlitepool/conn_queue.h"

namespace sqlite::sqlitepool {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

[[noreturn]] void Stop(const std::string& why) {
  platform::log::Fatalf("%s", why);
  std::abort();
}

}  // namespace

// A pooled connection: in exactly one place at a time, its free queue or one transaction.
struct Conn {
  Pool::Impl* pool;
  sqlite::sqliteh::TraceConnID id;          // 0 for the writer, 1.. for the readers in open order
  std::unique_ptr<sqlite::sqliteh::DB> db;  // null once closed
  // Every statement prepared through a transaction, under its full text; declared after
  // `db` so that the statements go first.
  std::unordered_map<std::string, std::unique_ptr<sqlite::sqliteh::Stmt>, StringHash, std::equal_to<>> stmts;

  Result<sqlite::sqliteh::Stmt*> Prepare(std::string_view sql);
  Status Exec(std::string_view sql);
  // "COMMIT;". When SQLite already ended the transaction itself after a failed statement
  // (it does so on a full disk, an I/O error or lack of memory), nothing was stored, and
  // the failure is that statement's.
  Status CommitStatement();
  // "ROLLBACK;", or nothing when SQLite already ended the transaction itself.
  Status RollbackStatement();
  Status Close();
};

struct Pool::Impl {
  int size = 0;
  sqlite::sqliteh::Tracer* tracer = nullptr;
  std::vector<std::unique_ptr<Conn>> conns;  // owns them; the queues hold pointers
  std::shared_ptr<ConnQueue> writer = std::make_shared<ConnQueue>();
  std::shared_ptr<ConnQueue> readers = std::make_shared<ConnQueue>();
  std::mutex mu;
  bool closed = false;  // guarded by mu

  ConnQueue& QueueOf(const Conn& c) { return c.id == 0 ? *writer : *readers; }
};

const Error& ErrPoolClosed() {
  static const Error* err =
      new Error(platform::Errorf("%w: sqlitepool closed", Error("context canceled", platform::ErrorKind::kCancelled)));
  return *err;
}

// --- Conn ---

Result<sqlite::sqliteh::Stmt*> Conn::Prepare(std::string_view sql) {
  if (auto it = stmts.find(sql); it != stmts.end()) return it->second.get();
  auto prepared = db->Prepare(sql, sqlite::sqliteh::prepare_flags::kPersistent);
  if (!prepared) {
    const auto& err = prepared.error();
    return std::unexpected(Error(platform::Sprintf("%v: %v", err, db->ErrMsg()), err.kind(), err.code()));
  }
  if (prepared->stmt->DBHandle() == nullptr) {
    // White space or a comment only: there is nothing to run, and nothing is cached.
    return std::unexpected(Error(
        platform::Sprintf("%v: no SQL statement in text", sqlite::sqliteh::ErrCode(sqlite::sqliteh::code::kMisuse)),
        platform::ErrorKind::kSqlite, sqlite::sqliteh::code::kMisuse));
  }
  auto* stmt = prepared->stmt.get();
  stmts.emplace(std::string(sql), std::move(prepared->stmt));
  return stmt;
}

Status Conn::Exec(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto r = (*stmt)->StepResult();
  if (!r.status) return std::unexpected(platform::Errorf("%w: %v", r.status.error(), db->ErrMsg()));
  return {};
}

Status Conn::CommitStatement() {
  if (db->InTransaction()) return Exec("COMMIT;");
  const auto cause = db->LastStepFailure();
  if (!cause) {
    return platform::Fail("cannot commit - no transaction is active", platform::ErrorKind::kSqlite,
                          sqlite::sqliteh::code::kError);
  }
  return std::unexpected(
      Error(cause->message() + " (SQLite rolled the transaction back)", platform::ErrorKind::kSqlite, cause->code()));
}

Status Conn::RollbackStatement() {
  if (!db->InTransaction()) return {};
  return Exec("ROLLBACK;");
}

Status Conn::Close() {
  if (!db) return platform::Fail("sqlitepool conn already closed", platform::ErrorKind::kClosed);
  for (auto& [sql, stmt] : stmts) (void)stmt->Finalize();
  stmts.clear();
  auto st = db->Close();
  db.reset();
  return st;
}

// --- Rx and Tx ---

Rx::Rx(Rx&& other) noexcept : OnRollback(std::move(other.OnRollback)), conn_(other.conn_), in_tx_(other.in_tx_) {
  other.conn_ = nullptr;
}

Rx::~Rx() {
  if (conn_ != nullptr && !in_tx_) Rollback();
}

Status Rx::Exec(std::string_view sql) {
  if (!conn_) return platform::Fail("tx already done");
  return conn_->Exec(sql);
}

Result<sqlite::sqliteh::Stmt*> Rx::Prepare(std::string_view sql) {
  if (!conn_) return platform::Fail("tx already done");
  return conn_->Prepare(sql);
}

sqlite::sqliteh::DB* Rx::DB() { return conn_ ? conn_->db.get() : nullptr; }

Conn* Rx::Release() {
  Conn* c = conn_;
  conn_ = nullptr;
  c->pool->QueueOf(*c).Put(c);
  return c;
}

void Rx::Rollback() {
  if (!conn_) return;
  if (in_tx_) Stop("Tx.Rx.Rollback called, only call Rollback on the Tx object");
  auto st = conn_->RollbackStatement();
  if (auto* tracer = conn_->pool->tracer) tracer->Rollback(conn_->id, st ? nullptr : &st.error());
  Release();
  if (OnRollback) {
    auto hook = std::move(OnRollback);
    OnRollback = nullptr;
    hook();
  }
  // A transaction SQLite ended on its own needs no ROLLBACK; one it refuses to end leaves
  // the connection unusable.
  if (!st) Stop(st.error().message());
}

Tx::Tx(Tx&& other) noexcept
    : Rx(std::move(other)), OnCommit(std::move(other.OnCommit)), after_commit_(std::move(other.after_commit_)) {}

Tx::~Tx() {
  if (conn_ != nullptr) Rollback();
}

void Tx::AfterCommit(std::function<void()> action) { after_commit_.push_back(std::move(action)); }

Status Tx::Commit() {
  if (!conn_) return platform::Fail("tx already done");
  auto st = conn_->CommitStatement();
  if (!st && conn_->db->InTransaction()) {
    // SQLite keeps the transaction open after a COMMIT that failed (busy, deferred
    // constraint); left so, every later BEGIN on the writer would fail.
    (void)conn_->Exec("ROLLBACK;");
  }
  if (auto* tracer = conn_->pool->tracer) tracer->Commit(conn_->id, st ? nullptr : &st.error());
  Release();
  auto after = std::move(after_commit_);
  after_commit_.clear();
  if (OnCommit) {
    auto hook = std::move(OnCommit);
    OnCommit = nullptr;
    OnRollback = nullptr;
    hook();
  }
  if (st) {
    for (auto& action : after) action();
  }
  return st;
}

void Tx::Rollback() {
  if (!conn_) return;
  after_commit_.clear();
  auto st = conn_->RollbackStatement();
  if (auto* tracer = conn_->pool->tracer) tracer->Rollback(conn_->id, st ? nullptr : &st.error());
  Release();
  if (OnRollback) {
    auto hook = std::move(OnRollback);
    OnRollback = nullptr;
    OnCommit = nullptr;
    hook();
  }
  if (!st) Stop(st.error().message());
}

// --- Pool ---

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    closed = impl_->closed;
  }
  if (!closed) (void)Close();
}

Result<std::unique_ptr<Pool>> Pool::NewPool(const std::string& filename, int pool_size, SetupFunc setup,
                                            sqlite::sqliteh::Tracer* tracer) {
  if (pool_size < 2) {
    return std::unexpected(
        platform::Errorf("sqlitepool.NewPool: %w", Error(platform::Sprintf("poolSize=%d is too small", pool_size))));
  }
  auto impl = std::make_unique<Impl>();
  impl->size = pool_size;
  impl->tracer = tracer;
  // On failure the connections opened so far (queued or not) close with `impl`.
  auto fail = [](const Error& err) { return std::unexpected(platform::Errorf("sqlitepool.NewPool: %w", err)); };
  for (int i = 0; i < pool_size; ++i) {
    auto opened = sqlite::capi::Open(filename, sqlite::sqliteh::OpenFlagsDefault);
    if (!opened.status) return fail(opened.status.error());
    if (setup) {
      if (auto st = setup(*opened.db); !st) return fail(st.error());
    }
    auto conn = std::make_unique<Conn>();
    conn->pool = impl.get();
    conn->id = i;
    conn->db = std::move(opened.db);
    if (i > 0) {
      if (auto st = ExecScript(*conn->db, "PRAGMA query_only=true"); !st) return fail(st.error());
    }
    impl->QueueOf(*conn).Put(conn.get());
    impl->conns.push_back(std::move(conn));
  }
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

Result<Tx> Pool::BeginTx(const platform::Context& ctx, std::string_view why) {
  auto c = impl_->writer->Take(ctx, false);
  if (!c) return std::unexpected(c.error());
  Conn* conn = *c;
  // IMMEDIATE takes the write lock now: contention with another process shows here,
  // after the busy time-out, and not at the first write.
  auto st = conn->Exec("BEGIN IMMEDIATE;");
  if (impl_->tracer) impl_->tracer->BeginTx(ctx, conn->id, why, false, st ? nullptr : &st.error());
  if (!st) {
    impl_->writer->Put(conn);
    return std::unexpected(st.error());
  }
  return Tx(conn);
}

Result<Rx> Pool::BeginRx(const platform::Context& ctx, std::string_view why) {
  auto c = impl_->readers->Take(ctx, false);
  if (!c) return std::unexpected(c.error());
  Conn* conn = *c;
  auto st = conn->Exec("BEGIN;");
  if (impl_->tracer) impl_->tracer->BeginTx(ctx, conn->id, why, true, st ? nullptr : &st.error());
  if (!st) {
    impl_->readers->Put(conn);
    return std::unexpected(st.error());
  }
  return Rx(conn, false);
}

Status Pool::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return platform::Fail("pool already closed", platform::ErrorKind::kClosed);
    impl_->closed = true;
  }
  impl_->writer->Close();
  impl_->readers->Close();
  Status first;
  auto close_next = [&](ConnQueue& q) {
    auto c = q.Take(platform::Context::Background(), true);  // waits for its transaction to end
    if (auto st = (*c)->Close(); !st && first) first = std::unexpected(st.error());
  };
  close_next(*impl_->writer);
  for (int i = 1; i < impl_->size; ++i) close_next(*impl_->readers);
  return first;
}

int Pool::Waiters(bool write) const { return write ? impl_->writer->Waiters() : impl_->readers->Waiters(); }

// --- ExecScript ---

Status ExecScript(sqlite::sqliteh::DB& db, std::string_view script) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view rest = script;
  for (;;) {
    const auto begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    rest = rest.substr(begin, rest.find_last_not_of(kSpace) - begin + 1);
    auto prepared = db.Prepare(rest, sqlite::sqliteh::prepare_flags::kNone);
    if (!prepared) {
      return std::unexpected(
          platform::Errorf("ExecScript: %w: %v, in remaining script: %s", prepared.error(), db.ErrMsg(), rest));
    }
    auto& stmt = *prepared->stmt;
    if (stmt.DBHandle() == nullptr) return {};  // only comments were left
    auto step = stmt.Step({});
    Status st;
    if (!step) {
      st = std::unexpected(platform::Errorf("ExecScript: %w: %s: %v", step.error(), stmt.SQL(), db.ErrMsg()));
    }
    (void)stmt.Finalize();
    if (!st) return st;
    rest = prepared->remaining;
  }
}

}  // namespace sqlite::sqlitepool
