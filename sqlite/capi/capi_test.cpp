/*
 * Runs the binding against real SQLite databases, mostly a file in a temporary directory, and
 * checks values, error codes and statement state after each operation. Errors are checked at two
 * levels: the returned status carries the name of the result code, while the connection's ErrMsg
 * holds SQLite's detailed text. Most tests go through the fixture, which opens a connection in
 * SetUp and closes it in TearDown; statements are locals of the test body, so they are gone before
 * the connection is. The two tests outside the fixture call Open themselves because they check a
 * failed open and the error log.
 */
#include "sqlite/capi/capi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/testsupport/tempdir.h"

namespace sqlite::capi {
namespace {

using sqlite::sqliteh::ColumnType;
using sqlite::sqliteh::ErrCodeOf;
namespace code = sqlite::sqliteh::code;

class CapiTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open((dir_ / "test.db").string(), sqlite::sqliteh::OpenFlagsDefault);
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use db_
    // without checking it.
    ASSERT_TRUE(opened.status.has_value()) << opened.status.error().message();
    db_ = std::move(opened.db);
  }
  // Closes the database file while the directory object still exists.
  void TearDown() override { db_.reset(); }

  // Returns null after recording the failure; a fatal assertion is not possible in a function that
  // returns a value.
  std::unique_ptr<sqlite::sqliteh::Stmt> Prep(std::string_view sql) {
    auto p = db_->Prepare(sql, sqlite::sqliteh::prepare_flags::kNone);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message() + ": " + db_->ErrMsg());
    return p ? std::move(p->stmt) : nullptr;
  }
  void Run(std::string_view sql) {
    auto s = Prep(sql);
    ASSERT_TRUE(s);
    auto r = s->StepResult();
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message() << ": " << db_->ErrMsg();
  }

  platform::testsupport::TempDir dir_;
  std::unique_ptr<sqlite::sqliteh::DB> db_;
};

// Empty text stays text, empty bytes become NULL, NULL reads as empty/zero; text keeps
// embedded zero bytes and blobs come back unchanged.
TEST_F(CapiTest, BindAndColumnValueSemantics) {
  Run("CREATE TABLE t(a, b, c, d, e, f)");
  auto ins = Prep("INSERT INTO t VALUES(?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins->BindText64(1, "").has_value());
  ASSERT_TRUE(ins->BindBlob64(2, {}).has_value());
  ASSERT_TRUE(ins->BindNull(3).has_value());
  // The explicit length is needed: built from the literal alone, the view would stop at the zero
  // byte and hold just "a".
  ASSERT_TRUE(ins->BindText64(4, std::string_view("a\0b", 3)).has_value());
  const std::vector<uint8_t> blob = {0, 1, 2, 255};
  ASSERT_TRUE(ins->BindBlob64(5, blob).has_value());
  ASSERT_TRUE(ins->BindDouble(6, 2.5).has_value());
  ASSERT_TRUE(ins->StepResult().status.has_value());

  auto sel = Prep("SELECT a, b, c, d, e, f FROM t");
  // Comparing with true asks for two things at once, no error and a row ready; false means the
  // statement has finished. The empty span asks for no column types.
  ASSERT_EQ(sel->Step({}), true);
  EXPECT_EQ(sel->ColumnType(0), ColumnType::kText);
  EXPECT_EQ(sel->ColumnText(0), "");
  EXPECT_EQ(sel->ColumnType(1), ColumnType::kNull);
  EXPECT_TRUE(sel->ColumnBlob(1).empty());
  EXPECT_EQ(sel->ColumnType(2), ColumnType::kNull);
  EXPECT_EQ(sel->ColumnText(2), "");
  EXPECT_EQ(sel->ColumnInt64(2), 0);
  EXPECT_EQ(sel->ColumnText(3), std::string_view("a\0b", 3));
  auto got = sel->ColumnBlob(4);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), blob);
  EXPECT_EQ(sel->ColumnType(4), ColumnType::kBlob);
  EXPECT_EQ(sel->ColumnDouble(5), 2.5);
  EXPECT_EQ(sel->ColumnType(5), ColumnType::kFloat);
  EXPECT_EQ(sel->Step({}), false);
}

TEST_F(CapiTest, BindParameterLookups) {
  // With the colon in front this makes 255 bytes, the longest name the lookup accepts here; the
  // added "y" makes 256.
  const std::string long_name(254, 'x');
  auto s = Prep("SELECT :id, @other, $dollar, ?7, :" + long_name + ", :" + long_name + "y");
  EXPECT_EQ(s->BindParameterCount(), 9);  // ?7 takes position 7; the names follow it
  EXPECT_EQ(s->BindParameterIndex(":id"), 1);
  EXPECT_EQ(s->BindParameterIndex(":" + long_name), 8);        // 255 bytes: found
  EXPECT_EQ(s->BindParameterIndex(":" + long_name + "y"), 0);  // 256 bytes: never looked up
  EXPECT_EQ(s->BindParameterIndex(":missing"), 0);
  // The search takes the name without its prefix: "id" finds ":id", "other" finds "@other" and "7"
  // finds "?7".
  EXPECT_EQ(s->BindParameterIndexSearch("id"), 1);
  EXPECT_EQ(s->BindParameterIndexSearch("other"), 2);
  EXPECT_EQ(s->BindParameterIndexSearch("7"), 7);
  EXPECT_EQ(s->BindParameterIndexSearch("dollar"), 0);  // "$" is not tried
  EXPECT_EQ(s->BindParameterName(3), "$dollar");
  // Positions 4 to 6 exist just because ?7 raised the count, so they have no name.
  EXPECT_EQ(s->BindParameterName(5), "");
  // Position 0 (a name that was not found) is refused.
  auto bad = s->BindInt64(0, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "SQLITE_RANGE");
}

// StepResult: one step, row id and change count, then reset with every parameter NULL.
TEST_F(CapiTest, StepResultResetsAndClears) {
  Run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  auto ins = Prep("INSERT INTO t(v) VALUES(?)");
  ASSERT_TRUE(ins->BindText64(1, "one").has_value());
  auto r = ins->StepResult();
  ASSERT_TRUE(r.status.has_value());
  EXPECT_FALSE(r.row);
  EXPECT_EQ(r.rowid, 1);
  EXPECT_EQ(r.changes, 1);
  EXPECT_GE(r.duration.count(), 0);
  // The second run inserts NULL, since "one" was cleared after the first; the select below sees
  // this in row two.
  r = ins->StepResult();  // runs again, unbound
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.rowid, 2);

  auto sel = Prep("SELECT v FROM t ORDER BY id");
  ASSERT_EQ(sel->Step({}), true);
  EXPECT_EQ(sel->ColumnText(0), "one");
  ASSERT_EQ(sel->Step({}), true);
  EXPECT_EQ(sel->ColumnType(0), ColumnType::kNull);

  // A query: row = true, and the statement is left reset.
  auto q = Prep("SELECT count(*) FROM t");
  r = q->StepResult();
  EXPECT_TRUE(r.row);
  ASSERT_TRUE(r.status.has_value());
  // The query has a single row, so getting it again proves the reset; without one this step would
  // report the end.
  EXPECT_EQ(q->Step({}), true);
  EXPECT_EQ(q->ColumnInt64(0), 2);

  // A failure still reports and resets; the extended code tells which constraint.
  Run("CREATE TABLE u(k TEXT UNIQUE)");
  auto uniq = Prep("INSERT INTO u VALUES('x')");
  ASSERT_TRUE(uniq->StepResult().status.has_value());
  // The same statement inserts 'x' a second time and breaks the UNIQUE rule.
  r = uniq->StepResult();
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "SQLITE_CONSTRAINT");
  EXPECT_FALSE(r.row);
  // The connection keeps the failure after the statement is reset. The value is 19 + 8 * 256, with
  // the primary constraint code in the low byte, which is the part the status names.
  EXPECT_EQ(db_->ExtendedErrCode(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_THAT(db_->ErrMsg(), testing::HasSubstr("UNIQUE constraint failed"));
}

TEST_F(CapiTest, StepFillsColumnTypesUpToTheBuffer) {
  auto s = Prep("SELECT 1, 'a', NULL");
  // Zero marks the slots Step has not written. With three columns, a buffer of two gets the first
  // two types, and a buffer of four keeps its last slot.
  std::vector<ColumnType> two(2, ColumnType{0});
  ASSERT_EQ(s->Step(two), true);
  EXPECT_EQ(two, (std::vector<ColumnType>{ColumnType::kInteger, ColumnType::kText}));
  std::vector<ColumnType> four(4, ColumnType{0});
  // The statement still stands on its single row, so without a reset the next step would end it
  // instead of filling the buffer.
  ASSERT_TRUE(s->Reset().has_value());
  ASSERT_EQ(s->Step(four), true);
  EXPECT_EQ(four, (std::vector<ColumnType>{ColumnType::kInteger, ColumnType::kText, ColumnType::kNull,
                                           ColumnType{0}}));  // beyond the columns: left alone
  ASSERT_TRUE(s->Reset().has_value());
  EXPECT_EQ(s->Step({}), true);
  EXPECT_EQ(s->Step({}), false);  // not reset by Step
}

TEST_F(CapiTest, PrepareRemainingTextEmptyStatementsAndErrors) {
  auto p = db_->Prepare("SELECT 1; SELECT 2", sqlite::sqliteh::prepare_flags::kNone);
  ASSERT_TRUE(p.has_value());
  // The rest starts right after the semicolon, with its leading space kept, so a caller can pass
  // it to Prepare again.
  EXPECT_EQ(p->remaining, " SELECT 2");
  EXPECT_EQ(p->stmt->SQL(), "SELECT 1;");

  // Text without a statement prepares successfully but gives a handle with nothing behind it:
  // stepping is misuse, while resetting and finalizing succeed. A loop over a script can therefore
  // meet trailing blanks or comments without a prepare error.
  for (std::string_view text : {"   \n\t", "-- only a comment", "/* c */"}) {
    SCOPED_TRACE(text);
    auto e = db_->Prepare(text, sqlite::sqliteh::prepare_flags::kPersistent);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->stmt->DBHandle(), nullptr);
    auto step = e->stmt->Step({});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message(), "SQLITE_MISUSE");
    EXPECT_FALSE(e->stmt->StepResult().status.has_value());
    EXPECT_TRUE(e->stmt->ResetAndClear().status.has_value());
    EXPECT_TRUE(e->stmt->Finalize().has_value());
  }

  // The returned error names just the code; the reason has to be read from the connection before
  // another call replaces it.
  auto bad = db_->Prepare("SELEC 1", sqlite::sqliteh::prepare_flags::kNone);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "SQLITE_ERROR");
  EXPECT_EQ(ErrCodeOf(bad.error()), code::kError);
  EXPECT_THAT(db_->ErrMsg(), testing::HasSubstr("syntax error"));
}

TEST_F(CapiTest, ColumnMetadataAndExpandedSql) {
  Run("CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR(20))");
  Run("INSERT INTO t(name) VALUES('n')");
  auto s = Prep("SELECT name AS label, id, 1 FROM t WHERE id = ?");
  ASSERT_TRUE(s->BindInt64(1, 1).has_value());
  // The bound value replaces the "?" in the expanded text, while SQL still returns the text as
  // prepared.
  EXPECT_EQ(s->ExpandedSQL(), "SELECT name AS label, id, 1 FROM t WHERE id = 1");
  EXPECT_EQ(s->SQL(), "SELECT name AS label, id, 1 FROM t WHERE id = ?");
  EXPECT_EQ(s->ColumnCount(), 3);
  EXPECT_EQ(s->ColumnName(0), "label");
  EXPECT_EQ(s->ColumnDeclType(0), "VARCHAR(20)");
  EXPECT_EQ(s->ColumnDeclType(1), "INTEGER");
  // The third column is an expression, and only a real table column has a declared type.
  EXPECT_EQ(s->ColumnDeclType(2), "");
  // Interned: the same text comes back at the same address.
  EXPECT_EQ(s->ColumnDeclType(0).data(), s->ColumnDeclType(0).data());
  // Table and database are those of the column behind the alias "label".
  EXPECT_EQ(s->ColumnTableName(0), "t");
  EXPECT_EQ(s->ColumnDatabaseName(0), "main");
  EXPECT_EQ(s->DBHandle(), db_.get());
}

TEST_F(CapiTest, ResetAndClearReportsTimeSinceStartTimer) {
  auto s = Prep("SELECT ?");
  ASSERT_TRUE(s->BindInt64(1, 5).has_value());
  auto r = s->ResetAndClear();
  ASSERT_TRUE(r.status.has_value());
  // Binding a value does not start the timer; without StartTimer the duration stays zero.
  EXPECT_EQ(r.duration.count(), 0);  // never started
  s->StartTimer();
  ASSERT_TRUE(s->BindInt64(1, 6).has_value());
  ASSERT_EQ(s->Step({}), true);
  r = s->ResetAndClear();
  ASSERT_TRUE(r.status.has_value());
  EXPECT_GE(r.duration.count(), 0);
  // The statement runs again without a new bind, so a leftover 6 would show up as an integer.
  ASSERT_EQ(s->Step({}), true);
  EXPECT_EQ(s->ColumnType(0), ColumnType::kNull);  // cleared
}

// SQLite refuses to close a connection with a live statement; it stays usable.
TEST_F(CapiTest, CloseWithLiveStatementFailsBusy) {
  auto s = Prep("SELECT 1");
  auto closed = db_->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "SQLITE_BUSY");
  ASSERT_EQ(s->Step({}), true);
  EXPECT_EQ(s->ColumnInt64(0), 1);
  // Finalizing the last statement lets Close succeed. The handle then holds no connection, so
  // TearDown has nothing left to close.
  ASSERT_TRUE(s->Finalize().has_value());
  EXPECT_TRUE(db_->Close().has_value());
}

TEST_F(CapiTest, BusyTimeoutTruncatesToMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    int64_t want_ms;
  };
  // Fractions are cut, not rounded: 1.5 ms becomes 1 and 0.5 ms becomes 0, which turns waiting
  // off.
  const Case cases[] = {
      {std::chrono::microseconds(1500), 1}, {std::chrono::microseconds(500), 0}, {std::chrono::seconds(2), 2000}};
  for (const auto& c : cases) {
    db_->BusyTimeout(c.d);
    auto s = Prep("PRAGMA busy_timeout");
    ASSERT_EQ(s->Step({}), true);
    EXPECT_EQ(s->ColumnInt64(0), c.want_ms);
  }
}

TEST_F(CapiTest, ConnectionCounters) {
  Run("CREATE TABLE t(v)");
  // An empty schema name asks about the attached databases together, not one of them.
  EXPECT_EQ(db_->TxnState(""), sqlite::sqliteh::TxnState::kNone);
  Run("BEGIN");
  Run("INSERT INTO t VALUES(1), (2)");
  EXPECT_EQ(db_->Changes(), 2);
  EXPECT_EQ(db_->LastInsertRowid(), 2);
  // A plain BEGIN takes no lock; the INSERT is what starts the write transaction.
  EXPECT_EQ(db_->TxnState("main"), sqlite::sqliteh::TxnState::kWrite);
  Run("COMMIT");
  // This counts since the connection was opened; creating the table and committing add nothing to
  // the two inserted rows.
  EXPECT_EQ(db_->TotalChanges(), 2);

  ASSERT_TRUE(db_->DisableFunction("lower", 1).has_value());
  // SQLite looks functions up while preparing, so the call fails here without a step.
  auto p = db_->Prepare("SELECT lower('A')", sqlite::sqliteh::prepare_flags::kNone);
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(db_->ErrMsg(), testing::HasSubstr("function lower()"));  // the 1-argument form is gone
}

TEST_F(CapiTest, WalHookAndCheckpoint) {
  // The hook runs on commits in write-ahead-log mode, so the mode is set before the hook is
  // tested.
  Run("PRAGMA journal_mode=WAL");
  std::vector<std::pair<std::string, int>> calls;
  // The lambda refers to the local vector, so the vector must outlive the hook; the name is copied
  // into a string.
  db_->SetWALHook([&](std::string_view name, int pages) { calls.emplace_back(name, pages); });
  Run("CREATE TABLE t(v)");
  // Outside an explicit transaction the CREATE TABLE is one commit, hence one call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "main");
  EXPECT_GT(calls[0].second, 0);
  auto cp = db_->Checkpoint("", sqlite::sqliteh::Checkpoint::kTruncate);
  ASSERT_TRUE(cp.status.has_value());
  EXPECT_TRUE(db_->AutoCheckpoint(100).has_value());

  // Clearing the hook means the commit below adds no entry.
  db_->SetWALHook(nullptr);
  Run("INSERT INTO t VALUES(1)");
  EXPECT_EQ(calls.size(), 1u);
}

// A failed open still hands back the connection, whose message explains.
TEST(CapiOpen, MissingDirectoryFailsCantOpen) {
  // SQLite can create a missing file but not a missing directory.
  auto opened = Open("/nonexistent-dir-for-capi-test/x.db", sqlite::sqliteh::OpenFlagsDefault);
  ASSERT_FALSE(opened.status.has_value());
  EXPECT_EQ(opened.status.error().message(), "SQLITE_CANTOPEN");
  ASSERT_NE(opened.db, nullptr);
  EXPECT_EQ(opened.db->ErrMsg(), "unable to open database file");
}

// SQLite takes the error log only before its first use, so this runs first in its process
// (ctest runs every test in a process of its own).
TEST(CapiErrorLog, ForwardsEntriesToTheCallback) {
  std::vector<std::pair<sqlite::sqliteh::Code, std::string>> entries;
  // The callback refers to the local vector. It has to be registered before Open, which
  // initializes SQLite.
  ASSERT_TRUE(
      RegisterErrorLog([&](sqlite::sqliteh::Code c, std::string_view m) { entries.emplace_back(c, m); }).has_value());
  auto opened = Open(":memory:", sqlite::sqliteh::OpenFlagsDefault);
  ASSERT_TRUE(opened.status.has_value());
  EXPECT_FALSE(opened.db->Prepare("SELEC 1", sqlite::sqliteh::prepare_flags::kNone).has_value());
  // Opening may log entries of its own, so the syntax error is looked for in the last one.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().first, code::kError);
  EXPECT_THAT(entries.back().second, testing::HasSubstr("syntax error"));
  // The call fails, yet it still empties the callback slot, so nothing refers to the vector after
  // the test ends.
  EXPECT_FALSE(RegisterErrorLog(nullptr).has_value());  // too late: SQLite is in use
}

}  // namespace
}  // namespace sqlite::capi
