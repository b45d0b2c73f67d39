/*
 * Checks the connection pool and ExecScript against real SQLite files, so locking, snapshots and
 * error texts come from SQLite itself. A fixture creates a fresh database path per test, opens a
 * pool on it and hands out transactions that must begin. A tracer shared by the pool's threads
 * writes down begins, commits and rollbacks as text lines, which several tests compare as one
 * ordered list. Tests that need a blocked thread poll the pool's waiter count before they go on,
 * so their order of events does not depend on sleeps. Transactions are locals of the test body and
 * therefore end before TearDown closes the pool, which would otherwise wait for them.
 */
#include "sqlite/sqlitepool/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testsupport/tempdir.h"
#include "sqlite/capi/capi.h"

namespace sqlite::sqlitepool {
namespace {

using platform::Context;
using platform::ErrorKind;
using testing::HasSubstr;

// Records every tracer call as one line.
class RecordingTracer : public sqlite::sqliteh::Tracer {
 public:
  // Gives lines such as "begin 1 first ro" or, for a BEGIN that failed, "begin 0 contended rw
  // err=SQLITE_BUSY: database is locked".
  void BeginTx(const Context&, sqlite::sqliteh::TraceConnID id, std::string_view why, bool read_only,
               const platform::Error* err) override {
    Add("begin " + std::to_string(id) + " " + std::string(why) + (read_only ? " ro" : " rw") + Err(err));
  }
  void Close(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override {
    Add("close " + std::to_string(id) + Err(err));
  }
  void Commit(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override {
    Add("commit " + std::to_string(id) + Err(err));
  }
  void Query(const Context&, sqlite::sqliteh::TraceConnID, std::string_view, std::chrono::nanoseconds,
             const platform::Error*) override {
    Add("query");
  }
  void Rollback(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override {
    Add("rollback " + std::to_string(id) + Err(err));
  }
  // Returns a copy made under the lock, so a test can compare it while other threads may still be
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The pool passes null for success, which adds nothing to the line. On failure it passes a
  // pointer into its own local status, so the message is copied here and the pointer is not kept.
  static std::string Err(const platform::Error* err) { return err ? " err=" + err->message() : ""; }
  // The pool calls the tracer on whichever thread begins or ends a transaction, hence the lock.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Polls (without a time limit of its own; ctest bounds the test) until `cond` holds.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Fixture that owns what a pool needs. The pool keeps a raw pointer to tracer_, so pool_ must go
// first: TearDown resets it, and it is also the last member declared. That reset runs Pool::Close
// when the test has not done so, and Close blocks until every connection is back in its queue.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "test.db").string(); }
  void TearDown() override { pool_.reset(); }

  // Must stay a void function, because ASSERT_TRUE returns without a value.
  void MakePool(int size, SetupFunc setup = nullptr) {
    auto p = Pool::NewPool(path_, size, std::move(setup), &tracer_);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
  }
  // Waits without a time limit, so a writer that never comes back shows up as a hanging test. Uses
  // EXPECT because ASSERT cannot be used in a function that returns a value. Moving the Tx out
  // empties the one inside the result, whose destructor then has nothing to roll back.
  Tx MustTx(std::string_view why = "test") {
    auto tx = pool_->BeginTx(Context::Background(), why);
    EXPECT_TRUE(tx.has_value()) << tx.error().message();
    return std::move(*tx);
  }
  Rx MustRx(std::string_view why = "test") {
    auto rx = pool_->BeginRx(Context::Background(), why);
    EXPECT_TRUE(rx.has_value()) << rx.error().message();
    return std::move(*rx);
  }
  // Reads the single row and resets the statement, which is cached on the connection and outlives
  // this transaction. Under a plain BEGIN the first such read is also what fixes the reader's
  // snapshot or takes its shared lock, and some tests call it for that effect.
  int64_t Count(Rx& rx, std::string_view table = "t") {
    auto stmt = rx.Prepare("SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(stmt.has_value());
    auto row = (*stmt)->Step({});
    EXPECT_EQ(row, true);
    const int64_t n = (*stmt)->ColumnInt64(0);
    EXPECT_TRUE((*stmt)->Reset().has_value());
    return n;
  }

  platform::testsupport::TempDir dir_;
  std::string path_;
  RecordingTracer tracer_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(PoolTest, NewPoolFailures) {
  auto small = Pool::NewPool(path_, 1, nullptr, nullptr);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "sqlitepool.NewPool: poolSize=1 is too small");

  // SQLite does not create missing directories, so the very first open fails.
  auto missing = Pool::NewPool((dir_ / "no-such-dir" / "x.db").string(), 3, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "sqlitepool.NewPool: SQLITE_CANTOPEN");
  // The code survives the added "sqlitepool.NewPool:" prefix.
  EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(missing.error()), sqlite::sqliteh::code::kCantOpen);

  int calls = 0;
  auto setup_fails = Pool::NewPool(
      path_, 3,
      [&](sqlite::sqliteh::DB&) -> platform::Status {
        // Fails on the second connection, when the first has passed its setup and is already
        // queued. This covers cleaning up both a queued connection and one that has not joined the
        // pool yet.
        if (++calls == 2) return platform::Fail("setup broke");
        return {};
      },
      nullptr);
  ASSERT_FALSE(setup_fails.has_value());
  EXPECT_EQ(setup_fails.error().message(), "sqlitepool.NewPool: setup broke");
  // Everything opened was closed again: the file can be opened by a new pool.
  MakePool(2);
}

// A committed write is seen by a later read, also with the database in WAL mode.
TEST_F(PoolTest, CommittedTxIsSeenByNewRx) {
  MakePool(3, [](sqlite::sqliteh::DB& db) {
    // Set before the script, so that the switch to WAL can already wait for a lock.
    db.BusyTimeout(std::chrono::seconds(5));
    return ExecScript(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  });
  {
    Tx tx = MustTx("create");
    ASSERT_TRUE(tx.Exec("CREATE TABLE t(v TEXT)").has_value());
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES('a')").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  Rx rx = MustRx();
  // This read fixes the snapshot, since a plain BEGIN takes none. Without it the count after the
  // second commit would be 2 and not 1.
  EXPECT_EQ(Count(rx), 1);
  // A reader keeps its snapshot while the writer commits more (WAL: no blocking).
  Tx tx = MustTx("more");
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES('b')").has_value());
  ASSERT_TRUE(tx.Commit().has_value());
  EXPECT_EQ(Count(rx), 1);
  // Ends the snapshot; a transaction begun from here on sees both rows.
  rx.Rollback();
  Rx fresh = MustRx();
  EXPECT_EQ(Count(fresh), 2);
}

TEST_F(PoolTest, WriteOnReaderFailsReadOnly) {
  MakePool(2);
  {
    Tx tx = MustTx();
    ASSERT_TRUE(tx.Exec("CREATE TABLE t(v)").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  Rx rx = MustRx();
  auto st = rx.Exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "SQLITE_READONLY: attempt to write a readonly database");
  EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(st.error()), sqlite::sqliteh::code::kReadOnly);
}

TEST_F(PoolTest, ExecRunsOneStepAndStatementsAreCached) {
  MakePool(2);
  Tx tx = MustTx();
  ASSERT_TRUE(tx.Exec("CREATE TABLE t(v)").has_value());
  // An INSERT does all its work in one step, so both rows are stored although Exec steps only
  // once.
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES(1), (2)").has_value());
  ASSERT_TRUE(tx.Exec("SELECT v FROM t ORDER BY v").has_value());
  // The cached statement was left reset: stepping it starts at the first row.
  auto stmt = tx.Prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ((*stmt)->Step({}), true);
  EXPECT_EQ((*stmt)->ColumnInt64(0), 1);
  ASSERT_TRUE((*stmt)->Reset().has_value());
  // Compares pointers: the same text must give back the same statement object.
  EXPECT_EQ(*tx.Prepare("SELECT v FROM t ORDER BY v"), *stmt);  // one statement per text

  // Failing texts fail every time and are never cached.
  for (int i = 0; i < 2; ++i) {
    // The second round would find the text in the cache if the first had left it there.
    auto bad = tx.Prepare("SELEC v FROM t");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "SQLITE_ERROR: near \"SELEC\": syntax error");
    // SQLite prepares these without an error but yields no statement, so Conn::Prepare has to turn
    // them into a misuse failure itself.
    for (std::string_view empty : {"  ", "-- nothing", "/* x */ "}) {
      auto none = tx.Exec(empty);
      ASSERT_FALSE(none.has_value());
      EXPECT_EQ(none.error().message(), "SQLITE_MISUSE: no SQL statement in text");
    }
  }
  // An unknown table fails while the statement is prepared. That does not end the transaction, so
  // the commit below still succeeds.
  auto step_fail = tx.Exec("INSERT INTO missing VALUES(1)");
  ASSERT_FALSE(step_fail.has_value());
  EXPECT_THAT(step_fail.error().message(), HasSubstr("no such table: missing"));
  ASSERT_TRUE(tx.Commit().has_value());
}

// Size 2: writer id 0, reader id 1; a second read waits for the first to end.
TEST_F(PoolTest, SecondReadWaitsForTheOnlyReader) {
  MakePool(2);
  Rx first = MustRx("first");
  std::atomic<bool> got{false};
  std::thread t([&] {
    Rx second = MustRx("second");
    got = true;
  });
  // Only once the thread is counted as a waiter does checking that it has no reader yet mean
  // anything.
  WaitUntil([&] { return pool_->Waiters(false) == 1; });
  EXPECT_FALSE(got);
  Tx tx = MustTx("write");  // the writer is free meanwhile
  ASSERT_TRUE(tx.Commit().has_value());
  first.Rollback();
  t.join();
  EXPECT_TRUE(got);
  // The order is fixed even with two threads: Rollback tells the tracer before it releases the
  // connection, so "rollback 1" comes before "begin 1 second ro". The last line is from the
  // thread's Rx, rolled back by its destructor.
  EXPECT_EQ(tracer_.Calls(), (std::vector<std::string>{"begin 1 first ro", "begin 0 write rw", "commit 0", "rollback 1",
                                                       "begin 1 second ro", "rollback 1"}));
}

TEST_F(PoolTest, WaitersAreServedInOrder) {
  MakePool(2);
  // Keeps the only writer busy so that all four threads have to queue.
  std::optional<Tx> held = MustTx("held");
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Tx tx = MustTx("waiter");
      {
        std::lock_guard lock(mu);
        // Recorded while the writer is still held. The next waiter cannot begin before the commit
        // below, so this list is the order of service.
        order.push_back(i);
      }
      ASSERT_TRUE(tx.Commit().has_value());
    });
    WaitUntil([&] { return pool_->Waiters(true) == i + 1; });  // i started waiting before i+1
  }
  // Starts the chain: this commit frees the writer for thread 0, whose commit frees it for thread
  // 1, and so on.
  ASSERT_TRUE(held->Commit().has_value());
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PoolTest, ContextEndsAWait) {
  MakePool(2);
  // Takes the only reader, so each begin below would have to wait.
  Rx held = MustRx();

  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = pool_->BeginRx(cancelled, "late");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

  auto [waiting, cancel_waiting] = Context::WithCancel(Context::Background());
  std::thread t([&, &ctx = waiting] {
    auto w = pool_->BeginRx(ctx, "waiting");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), ErrorKind::kCancelled);
  });
  WaitUntil([&] { return pool_->Waiters(false) == 1; });
  cancel_waiting();
  t.join();

  auto [deadline, unused] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto d = pool_->BeginRx(deadline, "deadline");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "context deadline exceeded");
  // The begin that timed out has also left the count of waiters.
  EXPECT_EQ(pool_->Waiters(false), 0);
  // None of the failed begins reached the tracer.
  EXPECT_EQ(tracer_.Calls(), (std::vector<std::string>{"begin 1 test ro"}));
  // The returned reader must go to the new begin and not to one of the waits that gave up;
  // otherwise the next line would hang.
  held.Rollback();
  Rx again = MustRx();
}

TEST_F(PoolTest, CloseEndsWaitsAndRefusesLaterUse) {
  MakePool(2);
  Rx held = MustRx();
  std::thread waiter([&] {
    auto w = pool_->BeginRx(Context::Background(), "waiting");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "context canceled: sqlitepool closed");
    EXPECT_EQ(w.error().kind(), ErrorKind::kCancelled);  // counts as a cancellation
  });
  WaitUntil([&] { return pool_->Waiters(false) == 1; });
  // Runs on its own thread because Close blocks until the held reader is rolled back further down.
  std::thread closer([&] { EXPECT_TRUE(pool_->Close().has_value()); });
  // Once this wait has failed, the readers' queue is closed. Close shuts the writer's queue before
  // that one, so the BeginTx below is sure to be refused although the writer is not in use.
  waiter.join();
  // Close waits for the held reader to come back.
  auto tx = pool_->BeginTx(Context::Background(), "after close");
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().message(), "context canceled: sqlitepool closed");
  // Ending a transaction still works on a closing pool, and it is what lets Close finish.
  held.Rollback();
  closer.join();
  auto again = pool_->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "pool already closed");
}

TEST_F(PoolTest, EndedTransactionsAndHooks) {
  MakePool(2);
  Tx tx = MustTx("w");
  int commits = 0, rollbacks = 0;
  tx.OnCommit = [&] { ++commits; };
  tx.OnRollback = [&] { ++rollbacks; };
  // A commit clears both hooks, and the ended Tx makes the later Rollback return at once, so
  // rollbacks stays 0.
  ASSERT_TRUE(tx.Commit().has_value());
  auto again = tx.Commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "tx already done");
  tx.Rollback();  // does nothing
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(rollbacks, 0);
  EXPECT_EQ(tx.Exec("SELECT 1").error().message(), "tx already done");
  EXPECT_EQ(tx.DB(), nullptr);

  Rx rx = MustRx("r");
  rx.OnRollback = [&] { ++rollbacks; };
  rx.Rollback();
  rx.Rollback();
  EXPECT_EQ(rollbacks, 1);
  {
    Tx dropped = MustTx("dropped");  // destroyed live: rolled back
    dropped.OnRollback = [&] { ++rollbacks; };
  }
  // One from rx, whose second Rollback did nothing, and one from the dropped Tx, whose destructor
  // ran the hook.
  EXPECT_EQ(rollbacks, 2);
  // Calls on ended transactions leave no line: the second Commit and the repeated Rollbacks are
  // absent.
  EXPECT_EQ(tracer_.Calls(), (std::vector<std::string>{"begin 0 w rw", "commit 0", "begin 1 r ro", "rollback 1",
                                                       "begin 0 dropped rw", "rollback 0"}));
}

// In rollback-journal mode an open read transaction keeps its shared lock, so the COMMIT
// cannot write ("database is locked"). The failed COMMIT is rolled back and reported, and
// the next write transaction works.
TEST_F(PoolTest, FailedCommitIsRolledBackAndLaterTxWorks) {
  MakePool(2);
  {
    Tx tx = MustTx("create");
    ASSERT_TRUE(tx.Exec("CREATE TABLE t(v)").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  Rx reader = MustRx("reader");
  EXPECT_EQ(Count(reader), 0);  // takes the shared lock

  Tx tx = MustTx("blocked");
  // Succeeds beside the open reader, because SQLite lets a writer prepare its changes while others
  // hold shared locks. Only the COMMIT needs the file to itself.
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES(1)").has_value());
  bool hook_ran = false;
  tx.OnCommit = [&] { hook_ran = true; };
  auto st = tx.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "SQLITE_BUSY: database is locked");
  EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(st.error()), sqlite::sqliteh::code::kBusy);
  // OnCommit reports that the COMMIT was tried, not that it worked.
  EXPECT_TRUE(hook_ran);
  // Gives up the shared lock; the next commit would otherwise fail in the same way.
  reader.Rollback();

  // Would fail if the writer had come back with the blocked transaction still open, as SQLite does
  // not allow a BEGIN inside a transaction.
  Tx later = MustTx("later");
  ASSERT_TRUE(later.Exec("INSERT INTO t VALUES(2)").has_value());
  ASSERT_TRUE(later.Commit().has_value());
  Rx check = MustRx();
  // Joins all values into one text, so a surviving first write would show as a list of two values.
  auto stmt = check.Prepare("SELECT group_concat(v) FROM t");
  ASSERT_EQ((*stmt)->Step({}), true);
  EXPECT_EQ((*stmt)->ColumnText(0), "2");  // the failed write is gone
  ASSERT_TRUE((*stmt)->Reset().has_value());
  auto calls = tracer_.Calls();
  EXPECT_THAT(calls, testing::Contains("commit 0 err=SQLITE_BUSY: database is locked"));
}

// A deferred foreign key is checked at COMMIT; the failed COMMIT leaves SQLite's
// transaction open, and the pool rolls it back.
TEST_F(PoolTest, FailedDeferredConstraintCommitIsRolledBack) {
  MakePool(2, [](sqlite::sqliteh::DB& db) { return ExecScript(db, "PRAGMA foreign_keys=ON;"); });
  {
    Tx tx = MustTx();
    ASSERT_TRUE(tx.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)").has_value());
    ASSERT_TRUE(tx.Exec("CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  Tx bad = MustTx("orphan");
  // There is no parent row 42, yet the insert passes because the check is deferred to the COMMIT.
  ASSERT_TRUE(bad.Exec("INSERT INTO c VALUES(42)").has_value());
  auto st = bad.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "SQLITE_CONSTRAINT: FOREIGN KEY constraint failed");
  Tx good = MustTx("fixed");
  ASSERT_TRUE(good.Exec("INSERT INTO p VALUES(1)").has_value());
  ASSERT_TRUE(good.Exec("INSERT INTO c VALUES(1)").has_value());
  ASSERT_TRUE(good.Commit().has_value());
  Rx rx = MustRx();
  EXPECT_EQ(Count(rx, "c"), 1);  // the orphan is gone
}

// A full database (here its page limit) makes SQLite roll the whole transaction back on
// its own. The COMMIT then names that failure, not "no transaction is active"; a rollback
// has nothing left to do and does not stop the process; the writer works afterwards.
TEST_F(PoolTest, TransactionEndedBySQLiteNamesTheFailure) {
  MakePool(2);
  {
    Tx tx = MustTx("create");
    ASSERT_TRUE(tx.Exec("CREATE TABLE t(v)").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  // Both ways of ending the transaction must cope with SQLite having ended it already.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Tx tx = MustTx("full");
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES(1)").has_value());
    // The limit belongs to the connection, not to the transaction, so it outlasts the rollback and
    // must be raised again at the end of the test. With 4096-byte pages the blob below needs about
    // 25 pages, far beyond 3.
    ASSERT_TRUE(tx.Exec("PRAGMA max_page_count=3").has_value());
    auto insert = tx.Exec("INSERT INTO t VALUES(zeroblob(100000))");
    ASSERT_FALSE(insert.has_value());
    EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(insert.error()), sqlite::sqliteh::code::kFull);
    int after_commit = 0;
    tx.AfterCommit([&] { ++after_commit; });
    if (commit) {
      auto st = tx.Commit();
      ASSERT_FALSE(st.has_value());
      // Only a part is compared because CommitStatement adds " (SQLite rolled the transaction
      // back)" to the message.
      EXPECT_THAT(st.error().message(), HasSubstr("SQLITE_FULL: database or disk is full"));
      EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(st.error()), sqlite::sqliteh::code::kFull);
    } else {
      tx.Rollback();
    }
    EXPECT_EQ(after_commit, 0);
    Rx rx = MustRx();
    // The small first insert had succeeded, but it went with the rest of the transaction.
    EXPECT_EQ(Count(rx), 0);  // nothing of it was stored
  }
  Tx later = MustTx("later");
  ASSERT_TRUE(later.Exec("PRAGMA max_page_count=1000000").has_value());
  ASSERT_TRUE(later.Exec("INSERT INTO t VALUES(2)").has_value());
  ASSERT_TRUE(later.Commit().has_value());
}

// Actions added with AfterCommit run in order after a successful commit only.
TEST_F(PoolTest, AfterCommitRunsOnlyOnSuccess) {
  MakePool(2);
  std::vector<std::string> ran;
  {
    Tx tx = MustTx("ok");
    tx.AfterCommit([&] { ran.push_back("first"); });
    tx.AfterCommit([&] { ran.push_back("second"); });
    // Set last but runs first: Commit calls OnCommit before the added actions.
    tx.OnCommit = [&] { ran.push_back("counted"); };
    ASSERT_TRUE(tx.Commit().has_value());
  }
  {
    Tx tx = MustTx("rolled back");
    tx.AfterCommit([&] { ran.push_back("rolled back"); });
    tx.Rollback();
  }
  {
    Tx tx = MustTx("dropped");
    // Never committed, so the destructor's rollback discards the action.
    tx.AfterCommit([&] { ran.push_back("dropped"); });
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"counted", "first", "second"}));
}

// Another process holding the write lock makes BEGIN IMMEDIATE fail; the writer goes
// back to the pool and the tracer still sees the start.
TEST_F(PoolTest, FailedBeginReturnsTheWriter) {
  MakePool(2);
  // A second connection outside the pool is enough to play the other process, since SQLite's write
  // lock is held per connection.
  auto other = sqlite::capi::Open(path_, sqlite::sqliteh::OpenFlagsDefault);
  ASSERT_TRUE(other.status.has_value());
  ASSERT_TRUE(ExecScript(*other.db, "BEGIN IMMEDIATE;").has_value());
  auto tx = pool_->BeginTx(Context::Background(), "contended");
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().message(), "SQLITE_BUSY: database is locked");
  ASSERT_TRUE(ExecScript(*other.db, "ROLLBACK;").has_value());
  // Would wait forever if the failed begin had kept the writer.
  Tx ok = MustTx("after");
  ASSERT_TRUE(ok.Commit().has_value());
  EXPECT_EQ(tracer_.Calls(), (std::vector<std::string>{"begin 0 contended rw err=SQLITE_BUSY: database is locked",
                                                       "begin 0 after rw", "commit 0"}));
}

// Rollback is not virtual, so the cast to Rx& picks Rx::Rollback, which stops when in_tx_ is set.
// EXPECT_DEATH runs the block in a child process and matches the text against its error output.
TEST_F(PoolTest, RollbackOnTheInnerRxStopsTheProcess) {
  MakePool(2);
  EXPECT_DEATH(
      {
        Tx tx = MustTx();
        static_cast<Rx&>(tx).Rollback();
      },
      "Tx.Rx.Rollback called, only call Rollback on the Tx object");
}

// Many threads write and read at once; every increment lands exactly once.
TEST_F(PoolTest, ConcurrentTransactions) {
  // Six threads share one writer and three readers, so both queues come under pressure.
  MakePool(4, [](sqlite::sqliteh::DB& db) {
    db.BusyTimeout(std::chrono::seconds(10));
    return ExecScript(db, "PRAGMA journal_mode=WAL;");
  });
  {
    Tx tx = MustTx();
    ASSERT_TRUE(tx.Exec("CREATE TABLE c(n INTEGER)").has_value());
    ASSERT_TRUE(tx.Exec("INSERT INTO c VALUES(0)").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Tx tx = MustTx("inc");
        ASSERT_TRUE(tx.Exec("UPDATE c SET n = n + 1").has_value());
        ASSERT_TRUE(tx.Commit().has_value());
        Rx rx = MustRx("read");
        auto stmt = rx.Prepare("SELECT n FROM c");
        ASSERT_EQ((*stmt)->Step({}), true);
        // The statement stays cached on the reader for the next thread, so it is reset before rx
        // rolls back.
        ASSERT_TRUE((*stmt)->Reset().has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  Rx rx = MustRx();
  auto stmt = rx.Prepare("SELECT n FROM c");
  ASSERT_EQ((*stmt)->Step({}), true);
  // 6 threads times 40 rounds gives 240; a lost update would leave less. The reader begins after
  // all threads have been joined, so it sees the last commit.
  EXPECT_EQ((*stmt)->ColumnInt64(0), kThreads * kRounds);
  ASSERT_TRUE((*stmt)->Reset().has_value());
}

// Adds a bare connection to the fixture's path, since ExecScript works on a DB and not on a pool;
// pool_ stays null here. The connection is closed before the base fixture is torn down.
class ExecScriptTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    auto opened = sqlite::capi::Open(path_, sqlite::sqliteh::OpenFlagsDefault);
    ASSERT_TRUE(opened.status.has_value());
    db_ = std::move(opened.db);
  }
  void TearDown() override {
    db_.reset();
    PoolTest::TearDown();
  }
  // Reads a setting back as text through a statement that is not cached and goes away on return.
  std::string Pragma(std::string_view name) {
    auto p = db_->Prepare("PRAGMA " + std::string(name), sqlite::sqliteh::prepare_flags::kNone);
    EXPECT_EQ(p->stmt->Step({}), true);
    return p->stmt->ColumnText(0);
  }
  std::unique_ptr<sqlite::sqliteh::DB> db_;
};

TEST_F(ExecScriptTest, RunsEachStatementOnce) {
  ASSERT_TRUE(ExecScript(*db_, "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;").has_value());
  // SQLite reports NORMAL as 1. Checking both settings shows that the script went past its first
  // statement.
  EXPECT_EQ(Pragma("synchronous"), "1");
  EXPECT_EQ(Pragma("journal_mode"), "wal");
  ASSERT_TRUE(ExecScript(*db_, " \n\t ").has_value());
  // The trailing comment yields no statement, which ends the script with success.
  ASSERT_TRUE(ExecScript(*db_, "CREATE TABLE t(v); INSERT INTO t VALUES(1); -- done\n").has_value());

  // The first INSERT runs, then the rest is trimmed at both ends, so the message quotes "SELEC 1;"
  // without the spaces around it.
  auto bad = ExecScript(*db_, "INSERT INTO t VALUES(2);  SELEC 1;  ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "ExecScript: SQLITE_ERROR: near \"SELEC\": syntax error, in remaining script: SELEC 1;");
  auto step = ExecScript(*db_, "CREATE TABLE u(v CHECK (v > 0)); INSERT INTO u VALUES(0); INSERT INTO u VALUES(5);");
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(),
            "ExecScript: SQLITE_CONSTRAINT: INSERT INTO u VALUES(0);: CHECK constraint failed: v > 0");
  EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(step.error()), sqlite::sqliteh::code::kConstraint);
  auto count = db_->Prepare("SELECT count(*) FROM u", sqlite::sqliteh::prepare_flags::kNone);
  ASSERT_EQ(count->stmt->Step({}), true);
  // The 0 broke the CHECK and the 5 was never tried; going on would have given 1. Table u itself
  // exists, because ExecScript opens no transaction around the script and earlier statements stay
  // in force.
  EXPECT_EQ(count->stmt->ColumnInt64(0), 0);  // the script stopped at the failure
}

}  // namespace
}  // namespace sqlite::sqlitepool
