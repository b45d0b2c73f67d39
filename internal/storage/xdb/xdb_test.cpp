#include "internal/storage/xdb/xdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::storage::xdb {
namespace {

using platform::Result;
using platform::Status;
using testing::ElementsAre;
using testing::HasSubstr;

const platform::Context kBg = platform::Context::Background();

// A database file with a table `t` and a deferred foreign key (`c` rows name `p` rows), so
// that a COMMIT can fail.
class WithTxTest : public testing::Test {
 protected:
  void SetUp() override {
    auto setup = [](sqlite::sqliteh::DB& db) { return sqlite::sqlitepool::ExecScript(db, "PRAGMA foreign_keys=ON;"); };
    auto ok = db_.Open((dir_ / "test.db").string(), 2, setup, nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    ASSERT_TRUE(CreateTables(db_, "create",
                             {"CREATE TABLE t(v TEXT)", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
                              "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"})
                    .has_value());
    platform::log::SetHook([this](platform::log::Level level, std::string_view line) {
      if (level == platform::log::Level::kWarn) warnings_.emplace_back(line);
    });
  }
  void TearDown() override {
    platform::log::SetHook(nullptr);
    db_.Close();
  }

  // The values of `t` in insertion order, read in a new read transaction.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    auto rx = db_.ReadOnlyConnection(kBg, "check");
    EXPECT_TRUE(rx.has_value());
    if (!rx) return out;
    {
      auto stmt = rx->Prepare("SELECT v FROM t ORDER BY rowid");
      EXPECT_TRUE(stmt.has_value());
      ResetOnExit reset{*stmt};
      while ((*stmt)->Step({}).value_or(false)) out.push_back((*stmt)->ColumnText(0));
    }
    db_.CloseReadOnly(*rx);
    return out;
  }

  platform::testsupport::TempDir dir_;
  Database db_{LogTexts{.read_write_opened = "rw opened %s %d",
                        .read_write_closed = "rw closed %s %d",
                        .read_only_opened = "ro opened %s %d",
                        .read_only_closed = "ro closed %s %d",
                        .commit_failed = "commit failed: %s"}};
  std::vector<std::string> warnings_;
};

TEST_F(WithTxTest, CommitsWhatFnWroteAndRunsAfterCommitActions) {
  std::vector<std::string> ran;
  auto ok = WithTx(db_, kBg, "write", [&](Tx& tx) -> Status {
    tx.AfterCommit([&] { ran.push_back("after commit"); });
    return tx.Exec("INSERT INTO t VALUES('a')");
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_THAT(ran, ElementsAre("after commit"));
  EXPECT_THAT(Stored(), ElementsAre("a"));
  EXPECT_EQ(db_.ReadWriteConnectionCount(), 0);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(WithTxTest, ReturnsFnsValue) {
  Result<int> n = WithTx(db_, kBg, "value", [](Tx& tx) -> Result<int> {
    if (auto ok = tx.Exec("INSERT INTO t VALUES('b')"); !ok) return std::unexpected(ok.error());
    return 7;
  });
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 7);
  EXPECT_THAT(Stored(), ElementsAre("b"));
}

// A failing fn: its error is returned; the transaction still commits, so what it wrote
// before failing stays; the failed statement itself stored nothing.
TEST_F(WithTxTest, FailingFnReturnsItsErrorAndStillCommits) {
  bool after_commit = false;
  auto ok = WithTx(db_, kBg, "fails", [&](Tx& tx) -> Status {
    tx.AfterCommit([&] { after_commit = true; });
    if (auto first = tx.Exec("INSERT INTO t VALUES('kept')"); !first) return first;
    return tx.Exec("INSERT INTO nosuch VALUES(1)");
  });
  ASSERT_FALSE(ok.has_value());
  EXPECT_THAT(ok.error().message(), HasSubstr("no such table: nosuch"));
  EXPECT_TRUE(after_commit);
  EXPECT_THAT(Stored(), ElementsAre("kept"));
  EXPECT_EQ(db_.ReadWriteConnectionCount(), 0);
}

// A statement that makes SQLite end the transaction (a full database) leaves nothing of
// it stored; fn's error is returned, not the commit's, and nothing runs after the commit.
TEST_F(WithTxTest, FailureThatEndsTheTransactionStoresNothing) {
  bool after_commit = false;
  auto ok = WithTx(db_, kBg, "full", [&](Tx& tx) -> Status {
    tx.AfterCommit([&] { after_commit = true; });
    if (auto first = tx.Exec("INSERT INTO t VALUES('lost')"); !first) return first;
    if (auto limit = tx.Exec("PRAGMA max_page_count=5"); !limit) return limit;
    return tx.Exec("INSERT INTO t VALUES(zeroblob(100000))");
  });
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(sqlite::sqliteh::ErrCodeOf(ok.error()), sqlite::sqliteh::code::kFull);
  EXPECT_FALSE(after_commit);
  EXPECT_TRUE(Stored().empty());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("commit failed: SQLITE_FULL"));
}

// fn succeeded but the COMMIT failed (a deferred foreign key): the commit's error is
// returned and logged, nothing is stored, and AfterCommit actions are dropped.
TEST_F(WithTxTest, FailedCommitIsReturnedAndLogged) {
  bool after_commit = false;
  Result<int> n = WithTx(db_, kBg, "orphan", [&](Tx& tx) -> Result<int> {
    tx.AfterCommit([&] { after_commit = true; });
    if (auto ok = tx.Exec("INSERT INTO t VALUES('orphaned')"); !ok) return std::unexpected(ok.error());
    if (auto ok = tx.Exec("INSERT INTO c VALUES(42)"); !ok) return std::unexpected(ok.error());
    return 1;
  });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "SQLITE_CONSTRAINT: FOREIGN KEY constraint failed");
  EXPECT_FALSE(after_commit);
  EXPECT_TRUE(Stored().empty());
  EXPECT_THAT(warnings_, ElementsAre("commit failed: SQLITE_CONSTRAINT: FOREIGN KEY constraint failed"));
  // The writer works afterwards.
  EXPECT_TRUE(WithTx(db_, kBg, "later", [](Tx& tx) { return tx.Exec("INSERT INTO t VALUES('later')"); }));
  EXPECT_THAT(Stored(), ElementsAre("later"));
}

TEST_F(WithTxTest, FailedBeginDoesNotRunFn) {
  db_.Close();
  bool ran = false;
  auto ok = WithTx(db_, kBg, "closed", [&](Tx&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), sqlite::sqlitepool::ErrPoolClosed().message());
  EXPECT_FALSE(ran);
}

// `failed` names the step each error came from: the begin, fn's work or the commit.
TEST_F(WithTxTest, ReportsTheStepThatFailed) {
  TxStep failed = TxStep::kBegin;
  auto work = WithTx(
      db_, kBg, "work", [](Tx& tx) { return tx.Exec("INSERT INTO nosuch VALUES(1)"); }, &failed);
  ASSERT_FALSE(work.has_value());
  EXPECT_EQ(failed, TxStep::kWork);

  auto commit = WithTx(
      db_, kBg, "commit", [](Tx& tx) { return tx.Exec("INSERT INTO c VALUES(42)"); }, &failed);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(failed, TxStep::kCommit);

  // A commit fn made itself is part of its work.
  auto own = WithTx(
      db_, kBg, "own commit",
      [](Tx& tx) -> Status {
        if (auto ins = tx.Exec("INSERT INTO c VALUES(43)"); !ins) return ins;
        return tx.Commit();
      },
      &failed);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(failed, TxStep::kWork);
  EXPECT_THAT(warnings_, ElementsAre("commit failed: SQLITE_CONSTRAINT: FOREIGN KEY constraint failed"));

  db_.Close();
  auto begin = WithTx(
      db_, kBg, "closed", [](Tx&) -> Status { return {}; }, &failed);
  ASSERT_FALSE(begin.has_value());
  EXPECT_EQ(failed, TxStep::kBegin);
}

// fn that commits itself: WithTx leaves the ended transaction alone.
TEST_F(WithTxTest, TransactionEndedByFnIsLeftSo) {
  auto ok = WithTx(db_, kBg, "own commit", [&](Tx& tx) -> Status {
    if (auto ins = tx.Exec("INSERT INTO t VALUES('own')"); !ins) return ins;
    return db_.CloseReadWrite(tx);
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_THAT(Stored(), ElementsAre("own"));
  EXPECT_EQ(db_.ReadWriteConnectionCount(), 0);
}

// As a scope's end: an exception leaving fn commits what it wrote.
TEST_F(WithTxTest, ExceptionLeavingFnCommits) {
  EXPECT_THROW((void)WithTx(db_, kBg, "throws",
                            [](Tx& tx) -> Status {
                              (void)tx.Exec("INSERT INTO t VALUES('before the throw')");
                              throw std::runtime_error("thrown");
                            }),
               std::runtime_error);
  EXPECT_THAT(Stored(), ElementsAre("before the throw"));
  EXPECT_EQ(db_.ReadWriteConnectionCount(), 0);
}

}  // namespace
}  // namespace qx::storage::xdb
