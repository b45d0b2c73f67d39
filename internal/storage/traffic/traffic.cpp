/*
 * Keeps traffic records in an SQLite file and reads them back as lists or row by row. SetupFile
 * has to run first: it opens the process-wide pool, starts the checkpoint thread and creates the
 * table. Reads by id, kind, API or time all go through Walk, which binds arguments by position and
 * hands each row to a callback; Query gathers the rows into a vector, while the Visit functions
 * pass them on without bodies. Commits report the length of the write-ahead log through a hook,
 * which wakes the Checkpointer's thread.
 */
#include "internal/storage/traffic/traffic.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/storage/traffic/detail/db.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sqlite/capi/capi.h"
#include "sqlite/sqliteh/sqliteh.h"

namespace qx::storage::traffic {
namespace {

using platform::Result;
using platform::Status;

constexpr int kPoolSize = 20;
constexpr auto kBusyTimeout = std::chrono::seconds(3);
// Seven days. Held in milliseconds, the unit of the time column, so that count() (604,800,000) can
// be subtracted from UnixMilli directly.
constexpr std::chrono::milliseconds kMaxAge = std::chrono::hours(168);

// ReadRow picks columns by index, so the order here, in the list below and in ReadRow must change
// together.
constexpr std::string_view kColumns =
    "id, kind, time, api, operation, method, path, status, size, duration, contentType, "
    "requestHeaders, requestBody, responseHeaders, responseBody, sourceAddress";
// The same positions with NULL for the stored bodies, which are then never read.
constexpr std::string_view kColumnsWithoutBodies =
    "id, kind, time, api, operation, method, path, status, size, duration, contentType, "
    "requestHeaders, NULL, responseHeaders, NULL, sourceAddress";

// Copies the write-ahead log back into traffic.db on a thread and connection of its own,
// once a commit leaves the log at kCheckpointPages or more (SQLite's own threshold). The
// recorder's commits thus never wait for the copy and its syncs. A passive checkpoint takes
// no lock that writers or readers wait for; the next write restarts a log copied in full.
class Checkpointer {
 public:
  static constexpr int kCheckpointPages = 1000;

  ~Checkpointer() { Stop(); }

  // From the write-ahead-log hook, with SQLite's connection mutex held: only signals.
  void Committed(int pages) {
    // A log of 999 pages is left alone; one of 1000 wakes the thread.
    if (pages < kCheckpointPages) return;
    std::lock_guard lock(mu_);
    // A flag rather than a counter: several commits that arrive during one copy lead to a single
    // further pass.
    pending_ = true;
    cv_.notify_one();
  }

  // On failure no thread is started and db_ stays empty, which Stop copes with.
  Status Start(const std::string& filename) {
    auto opened = sqlite::capi::Open(filename, sqlite::sqliteh::OpenFlagsDefault);
    if (!opened.status) return std::unexpected(platform::Errorf("traffic checkpointer: %w", opened.status.error()));
    // A connection finds the log only once it has read the database.
    if (auto ok = sqlite::sqlitepool::ExecScript(*opened.db, "PRAGMA journal_mode=WAL;"); !ok) {
      return std::unexpected(platform::Errorf("traffic checkpointer: %w", ok.error()));
    }
    // Set before the thread starts, because Loop uses db_ without taking the mutex.
    db_ = std::move(opened.db);
    thread_ = std::thread([this] {
      platform::SetThreadName("traffic db");
      Loop();
    });
    return {};
  }

  // May be called again, as the destructor does after StopCheckpointer, or without a successful
  // Start: an unstarted thread is not joinable and resetting an empty db_ does nothing. The
  // connection is dropped only after the join, since the loop may be in the middle of a
  // checkpoint.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so the loop cannot test its condition and then fall asleep between
      // this change and the notification.
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    db_.reset();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || pending_; });
      // The stop is looked at first, so a checkpoint still pending at that moment is skipped; the
      // log stays on disk and SQLite reads it from there.
      if (stopping_) return;
      // Cleared before the copy, not after it: a commit during the copy sets it again and the next
      // wait returns at once.
      pending_ = false;
      // Released during the copy, or the commit hook would block on the mutex and commits would
      // wait for the disk after all.
      lock.unlock();
      const sqlite::sqliteh::CheckpointResult r = db_->Checkpoint("main", sqlite::sqliteh::Checkpoint::kPassive);
      // A failure does not end the loop; the next commit that leaves a long enough log triggers
      // another try.
      if (!r.status) {
        platform::log::Warnf("traffic: checkpoint failed: %v", r.status.error());
      } else {
        platform::log::Debugf("traffic: checkpointed %d of %d log frames", r.checkpointed_frames, r.log_frames);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::unique_ptr<sqlite::sqliteh::DB> db_;  // the loop's alone once started
  std::thread thread_;
};

// The checkpointer of the open traffic.db; never destroyed, as the database handle.
std::shared_ptr<Checkpointer>& CurrentCheckpointer() {
  static auto* current = new std::shared_ptr<Checkpointer>;
  return *current;
}

void StopCheckpointer() {
  if (auto& current = CurrentCheckpointer()) {
    // Stopped explicitly because the hooks of open connections share ownership, so the reset below
    // need not destroy the object. A hook that fires later merely sets a flag nobody reads.
    current->Stop();
    current.reset();
  }
}

// The busy time-out comes first so that the switch to write-ahead logging can already wait for a
// lock. With synchronous=NORMAL in that mode a commit does not sync the log: a power cut may lose
// the latest commits but leaves the database consistent. The hook's copy of the pointer keeps the
// checkpointer alive as long as the connection can call it.
Status ConnectionSetup(sqlite::sqliteh::DB& db, const std::shared_ptr<Checkpointer>& checkpointer) {
  // Another process (an operator's sqlite3 shell) may hold the write lock for a moment.
  db.BusyTimeout(kBusyTimeout);
  if (auto ok = sqlite::sqlitepool::ExecScript(db, "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;"); !ok)
    return ok;
  // Replaces SQLite's checkpoint at commit.
  db.SetWALHook([checkpointer](std::string_view, int pages) { checkpointer->Committed(pages); });
  return {};
}

using xdb::ResetOnExit;
using xdb::WithMessage;
constexpr auto& Bytes = xdb::BlobText;

Traffic ReadRow(sqlite::sqliteh::Stmt& s) {
  Traffic t;
  t.Id = s.ColumnInt64(0);
  t.Kind = s.ColumnInt64(1);
  t.Time = platform::Time::FromUnixMilli(s.ColumnInt64(2)).Local();
  t.Api = s.ColumnText(3);
  t.Operation = s.ColumnText(4);
  t.Method = s.ColumnText(5);
  t.Path = s.ColumnText(6);
  t.Status = s.ColumnInt64(7);
  t.Size = s.ColumnInt64(8);
  t.Duration = s.ColumnInt64(9);
  t.ContentType = s.ColumnText(10);
  t.RequestHeaders = Bytes(s.ColumnBlob(11));
  t.RequestBody = Bytes(s.ColumnBlob(12));
  t.ResponseHeaders = Bytes(s.ColumnBlob(13));
  t.ResponseBody = Bytes(s.ColumnBlob(14));
  t.SourceAddress = s.ColumnText(15);
  return t;
}

// One bound argument of a query, by position.
struct Arg {
  bool is_text;
  int64_t i;
  std::string_view s;
};
Arg Int(int64_t v) { return {false, v, {}}; }
// Keeps a view only, so the caller's string must live until the query has ended.
Arg Text(std::string_view v) { return {true, 0, v}; }

// Reads the rows "SELECT `columns` from traffic`tail`" selects one at a time into `visit`.
template <class F>
Status Walk(Rx& rx, std::string_view columns, std::string_view tail, std::initializer_list<Arg> args, F&& visit) {
  // The columns and tail become part of the SQL text, so they must be constants of this file;
  // values that come from callers belong in `args`.
  auto stmt = rx.Prepare(platform::Sprintf("SELECT %s from traffic%s", columns, tail));
  if (!stmt) return std::unexpected(stmt.error());
  // Declared before the binds, so each return below, including one caused by the visitor, runs its
  // destructor.
  ResetOnExit reset{*stmt};
  // SQLite numbers parameters from 1, though ReadRow's columns start at 0.
  int pos = 1;
  for (const Arg& a : args) {
    auto ok = a.is_text ? (*stmt)->BindText64(pos, a.s) : (*stmt)->BindInt64(pos, a.i);
    if (!ok) return std::unexpected(WithMessage(**stmt, ok.error()));
    ++pos;
  }
  for (;;) {
    auto row = (*stmt)->Step({});
    if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
    if (!*row) return {};
    // An error from the visitor ends the walk and is returned as it is, so a caller can use one to
    // stop early.
    if (auto ok = visit(ReadRow(**stmt)); !ok) return ok;
  }
}

// Holds all selected rows in memory, bodies included; if a step fails midway, the rows read so far
// are discarded.
Result<std::vector<Traffic>> Query(Rx& rx, std::string_view tail, std::initializer_list<Arg> args) {
  std::vector<Traffic> out;
  auto ok = Walk(rx, kColumns, tail, args, [&](Traffic t) {
    out.push_back(std::move(t));
    return Status{};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The tails of the queries that have both a list and a walk.
constexpr std::string_view kWithId = " where id = $n";
// SQLite treats $3 as a name, not a position, and numbers parameters by first appearance. Here $3
// is therefore parameter 1, and in the next tail, after $1, it is parameter 2. Arguments are
// passed in order of appearance, with no gap for a missing $2.
constexpr std::string_view kSinceTime = " where time > $3 order by time desc";
constexpr std::string_view kWithKindSinceTime = " where kind = $1 and time > $3 order by time desc";
constexpr std::string_view kWithKindAndApiSinceTime = " where kind = $1 and api = $2 and time > $3 order by time desc";

Status NoTrafficFor(int64_t id) {
  return platform::Fail(platform::Sprintf("there is no traffic for %d", id), platform::ErrorKind::kNotFound);
}

// For statements with one integer argument that return no rows, so a single step runs them to the
// end. Matching no row is not an error.
Status Exec(Tx& tx, std::string_view sql, int64_t arg) {
  auto stmt = tx.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  if (auto ok = (*stmt)->BindInt64(1, arg); !ok) return ok;
  if (auto r = (*stmt)->Step({}); !r) return std::unexpected(WithMessage(**stmt, r.error()));
  return {};
}

}  // namespace

using detail::DB;

xdb::Database& detail::DB() {
  // Allocated and never deleted, so a thread still running at process exit, such as the detached
  // recorder, does not meet a destroyed handle.
  static xdb::Database* db = new xdb::Database(xdb::LogTexts{
      .read_write_opened = "Read/write traffic connection opened for %s [RW=%d]",
      .read_write_closed = "Read/write traffic connection closed for %s [RW=%d]",
      .read_only_opened = "Read-only traffic connection opened for %s [RO=%d] ",
      .read_only_closed = "Read-only traffic connection closed for %s [RO=%d]",
      .commit_failed = "error writing traffic: %s",
  });
  return *db;
}

std::string_view Mode(int64_t kind) {
  switch (kind) {
    case TrafficUnknown:
      return "unknown";
    case TrafficCalling:
      return "calling";
    case TrafficServing:
      return "serving";
    case TrafficIngress:
      return "ingress";
    default:
      return "invalid";
  }
}

// Not a full inverse of Mode: "unknown", "invalid" and any other text all give TrafficUnknown.
int64_t KindForMode(std::string_view mode) {
  if (mode == "calling") return TrafficCalling;
  if (mode == "serving") return TrafficServing;
  if (mode == "ingress") return TrafficIngress;
  return TrafficUnknown;
}

// A checkpointer from an earlier setup is stopped first, as its thread holds a connection to the
// earlier file. The new one exists before Open because the connection setup puts it into each
// hook, but its thread starts after Open, from which DB() has its file name. It is published only
// once that thread runs.
Status SetupFile(const std::string& filename, sqlite::sqliteh::Tracer* tracer) {
  StopCheckpointer();
  auto checkpointer = std::make_shared<Checkpointer>();
  auto setup = [checkpointer](sqlite::sqliteh::DB& db) { return ConnectionSetup(db, checkpointer); };
  if (auto ok = DB().Open(filename, kPoolSize, setup, tracer); !ok) return ok;
  if (auto ok = checkpointer->Start(DB().FileName()); !ok) return ok;
  CurrentCheckpointer() = checkpointer;
  // IF NOT EXISTS keeps the rows of an existing file. The id column is SQLite's row id, which is
  // how an insert learns its id; the index serves the time ranges and the ordering of the queries
  // as well as the hourly delete.
  return xdb::CreateTables(DB(), "traffic table initialization",
                           {"CREATE TABLE IF NOT EXISTS traffic (id INTEGER PRIMARY KEY, kind INTEGER, time INTEGER, "
                            "api TEXT, operation TEXT, method TEXT, path TEXT, status INTEGER, size INTEGER, "
                            "duration INTEGER, contentType TEXT, requestHeaders BLOB, requestBody BLOB, "
                            "responseHeaders BLOB, responseBody BLOB, sourceAddress TEXT);",
                            "CREATE INDEX IF NOT EXISTS traffic_time ON traffic (time);"});
}

Status Setup(sqlite::sqliteh::Tracer* tracer) { return SetupFile(base::BaseDirectory() + "/traffic.db", tracer); }

// Later posts find no queue and are dropped. The checkpoint thread and its connection end before
// the pool closes. The recorder itself is not stopped here, so a test has to do that first.
void ResetForTest() {
  detail::ResetRecorder();
  StopCheckpointer();
  DB().Close();
}

const std::string& DBFileName() { return DB().FileName(); }

Result<Tx> ReadWriteConnection(const platform::Context& ctx, std::string_view label) {
  return DB().ReadWriteConnection(ctx, label);
}
platform::Status CloseReadWrite(Tx& tx) { return DB().CloseReadWrite(tx); }
Result<Rx> ReadOnlyConnection(const platform::Context& ctx, std::string_view label) {
  return DB().ReadOnlyConnection(ctx, label);
}
void CloseReadOnly(Rx& rx) { DB().CloseReadOnly(rx); }
int ReadOnlyConnectionCount() { return DB().ReadOnlyConnectionCount(); }
int ReadWriteConnectionCount() { return DB().ReadWriteConnectionCount(); }
Status WithTx(const platform::Context& ctx, std::string_view label, const std::function<Status(Tx&)>& fn,
              TxStep* failed) {
  return xdb::WithTx(DB(), ctx, label, fn, failed);
}

int64_t CountTraffic(Rx& rx) { return xdb::CountTableEntries(rx, "traffic"); }

// If no connection can be had, the counts come back as constructed; the caller gets no error.
Counts EntityCounts() {
  Counts c;
  auto rx = ReadOnlyConnection(platform::Context::Background(), "count entities");
  if (!rx) return c;
  c.Traffic = CountTraffic(*rx);
  CloseReadOnly(*rx);
  return c;
}

Result<Traffic> GetTraffic(Rx& rx, int64_t id) {
  auto rows = Query(rx, kWithId, {Int(id)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(NoTrafficFor(id).error());
  // The id is the primary key, so there is at most one row to hand over.
  return std::move(rows->front());
}

Result<std::vector<Traffic>> ListTraffic(Rx& rx) { return Query(rx, " order by time desc limit 100", {}); }

// Unlike the lists without a start time, this has no limit of 100 rows. The comparison is strict:
// a row stamped exactly `since`, in whole milliseconds, is left out.
Result<std::vector<Traffic>> ListTrafficSinceTime(Rx& rx, const platform::Time& since) {
  return Query(rx, kSinceTime, {Int(since.UnixMilli())});
}

Result<std::vector<Traffic>> ListTrafficWithKind(Rx& rx, int64_t kind) {
  return Query(rx, " where kind = $1 order by time desc limit 100", {Int(kind)});
}

Result<std::vector<Traffic>> ListTrafficWithKindSinceTime(Rx& rx, int64_t kind, const platform::Time& since) {
  return Query(rx, kWithKindSinceTime, {Int(kind), Int(since.UnixMilli())});
}

Result<std::vector<Traffic>> ListTrafficWithKindAndApi(Rx& rx, int64_t kind, std::string_view api) {
  return Query(rx, " where kind = $1 and api = $2 order by time desc limit 100", {Int(kind), Text(api)});
}

Result<std::vector<Traffic>> ListTrafficWithKindAndApiSinceTime(Rx& rx, int64_t kind, std::string_view api,
                                                                const platform::Time& since) {
  return Query(rx, kWithKindAndApiSinceTime, {Int(kind), Text(api), Int(since.UnixMilli())});
}

Result<std::vector<Traffic>> ListTrafficWithKindAndApiAndOperation(Rx& rx, int64_t kind, std::string_view api,
                                                                   std::string_view operation) {
  return Query(rx, " where kind = $1 and api = $2 and operation = $3 order by time desc limit 100",
               {Int(kind), Text(api), Text(operation)});
}

Status VisitTrafficWithId(Rx& rx, int64_t id, const Visit& visit) {
  // Tells a missing row from a visitor's error: an id without a row gives kNotFound, while an
  // error from the visitor is returned unchanged.
  bool found = false;
  auto ok = Walk(rx, kColumnsWithoutBodies, kWithId, {Int(id)}, [&](const Traffic& t) {
    found = true;
    return visit(t);
  });
  if (ok && !found) return NoTrafficFor(id);
  return ok;
}

// The read transaction stays open while the visitor runs, so a slow visitor keeps its snapshot in
// use and limits how far a checkpoint can get.
Status VisitTrafficSinceTime(Rx& rx, const platform::Time& since, const Visit& visit) {
  return Walk(rx, kColumnsWithoutBodies, kSinceTime, {Int(since.UnixMilli())}, visit);
}

Status VisitTrafficWithKindSinceTime(Rx& rx, int64_t kind, const platform::Time& since, const Visit& visit) {
  return Walk(rx, kColumnsWithoutBodies, kWithKindSinceTime, {Int(kind), Int(since.UnixMilli())}, visit);
}

Status VisitTrafficWithKindAndApiSinceTime(Rx& rx, int64_t kind, std::string_view api, const platform::Time& since,
                                           const Visit& visit) {
  return Walk(rx, kColumnsWithoutBodies, kWithKindAndApiSinceTime, {Int(kind), Text(api), Int(since.UnixMilli())},
              visit);
}

Status DeleteTraffic(Tx& tx, int64_t id) { return Exec(tx, "DELETE FROM traffic WHERE id = $id", id); }

// With now at 1,800,000,000,000 ms the cutoff is 1,799,395,200,000. Only smaller times are
// deleted, so a record exactly seven days old stays.
Status DeleteOldTraffic(Tx& tx, const platform::Time& now) {
  return Exec(tx, "DELETE FROM traffic WHERE time < $cutoff", now.UnixMilli() - kMaxAge.count());
}

Status DeleteOldTrafficChore(const platform::Time& now) {
  TxStep failed{};
  auto deleted = WithTx(
      platform::Context::Background(), "pulse hourly", [&](Tx& tx) { return DeleteOldTraffic(tx, now); }, &failed);
  // When the transaction cannot begin, nothing was deleted and the chore reports success, leaving
  // the old rows to a later run. A failure in a later step is returned.
  if (!deleted && failed == TxStep::kBegin) return {};
  return deleted;
}

}  // namespace qx::storage::traffic
