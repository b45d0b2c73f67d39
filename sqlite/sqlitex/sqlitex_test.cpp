/*
 * Exercises ExecuteTransient against a real SQLite database in a temporary directory. The fixture
 * opens a pool, begins one transaction and creates table t inside it; the tests then write and
 * read through that same transaction, which is dropped without a commit call. Reading goes through
 * the Values helper, itself built on ExecuteTransient, which tags each value with its storage
 * type, so the checks cover binding, stepping and the callback together.
 */
#include "sqlite/sqlitex/sqlitex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testsupport/tempdir.h"

namespace sqlite::sqlitex {
namespace {

using platform::Context;

class ExecuteTransientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto p = sqlite::sqlitepool::Pool::NewPool((dir_ / "x.db").string(), 2, nullptr, nullptr);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    auto tx = pool_->BeginTx(Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    tx_.emplace(std::move(*tx));
    // Column v has no declared type, so SQLite applies no conversion and a stored value keeps the
    // type it was bound with.
    ASSERT_TRUE(tx_->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)").has_value());
  }
  void TearDown() override {
    // The transaction came from the pool, so it goes first.
    tx_.reset();
    pool_.reset();
  }

  // The values of column v for `where`, as text, via ExecuteTransient itself.
  std::vector<std::string> Values(std::string_view sql, std::vector<Arg> args) {
    std::vector<std::string> out;
    ExecOptions opts{.Args = std::move(args), .ResultFunc = [&](sqlite::sqliteh::Stmt& s) -> platform::Status {
                       std::string type = sqlite::sqliteh::String(s.ColumnType(0));  // before the text form
                       out.push_back(type + ":" + s.ColumnText(0));
                       return {};
                     }};
    auto st = ExecuteTransient(*tx_, sql, opts);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  }

  // Members are destroyed in reverse order, so the directory outlives the pool whose database file
  // lies in it.
  platform::testsupport::TempDir dir_;
  std::unique_ptr<sqlite::sqlitepool::Pool> pool_;
  std::optional<sqlite::sqlitepool::Tx> tx_;
};

TEST_F(ExecuteTransientTest, BindsEachSupportedType) {
  const std::vector<uint8_t> bytes = {'h', 'i'};
  for (Arg a : {Arg(nullptr), Arg(int64_t{42}), Arg(1.5), Arg(bytes), Arg("text"), Arg(std::string()),
                Arg(std::vector<uint8_t>{})}) {
    ASSERT_TRUE(ExecuteTransient(*tx_, "INSERT INTO t(v) VALUES(?)", ExecOptions{.Args = {a}}).has_value());
  }
  // The two empty values differ: the empty text reads back as TEXT, the empty byte string as NULL.
  EXPECT_EQ(Values("SELECT v FROM t ORDER BY id", {}),
            (std::vector<std::string>{"SQLITE_NULL:", "SQLITE_INTEGER:42", "SQLITE_FLOAT:1.5", "SQLITE_BLOB:hi",
                                      "SQLITE_TEXT:text", "SQLITE_TEXT:", "SQLITE_NULL:"}));
}

// Named parameters take positions by first occurrence; a repeated name has one position.
TEST_F(ExecuteTransientTest, NamedParametersByFirstOccurrence) {
  // $n appears first and gets position 1, $v gets 2. So 7 goes into id and again into the
  // concatenation, where 'x' || 7 gives x7.
  ASSERT_TRUE(
      ExecuteTransient(*tx_, "INSERT INTO t(id, v) VALUES($n, $v || $n)", ExecOptions{.Args = {int64_t{7}, "x"}})
          .has_value());
  EXPECT_EQ(Values("SELECT v FROM t WHERE id = ?", {int64_t{7}}), (std::vector<std::string>{"SQLITE_TEXT:x7"}));
}

TEST_F(ExecuteTransientTest, NoRowsAndNoOptions) {
  int calls = 0;
  ExecOptions opts{.Args = {int64_t{1}}, .ResultFunc = [&](sqlite::sqliteh::Stmt&) -> platform::Status {
                     ++calls;
                     return {};
                   }};
  // Table t is still empty, so the first step already reports the end and the callback is not run.
  ASSERT_TRUE(ExecuteTransient(*tx_, "SELECT v FROM t WHERE id = ?", opts).has_value());
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(ExecuteTransient(*tx_, "INSERT INTO t(v) VALUES(1), (2)").has_value());
  ASSERT_TRUE(ExecuteTransient(*tx_, "SELECT v FROM t").has_value());  // rows passed over
}

// A callback failure ends the call and resets, so the same text with new arguments
// yields the rows for the new arguments.
TEST_F(ExecuteTransientTest, CallbackFailureResetsTheStatement) {
  ASSERT_TRUE(ExecuteTransient(*tx_, "INSERT INTO t(v) VALUES('a'), ('b'), ('c')").has_value());
  const std::string sql = "SELECT v FROM t WHERE id >= ? ORDER BY id";
  // The callback fails on the row with id 1, leaving ids 2 and 3 unread. The next run, with
  // argument 2, must return b and c.
  ExecOptions failing{.Args = {int64_t{1}}, .ResultFunc = [](sqlite::sqliteh::Stmt&) {
                        return platform::Status(platform::Fail("stop here"));
                      }};
  auto st = ExecuteTransient(*tx_, sql, failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(Values(sql, {int64_t{2}}), (std::vector<std::string>{"SQLITE_TEXT:b", "SQLITE_TEXT:c"}));
}

// Other argument types fail before any step; nothing is written.
TEST_F(ExecuteTransientTest, UnsupportedArgumentTypes) {
  struct Case {
    Arg arg;
    std::string want;
  };
  // The exact type picks the constructor: an int32_t 5 must not slip through as an int64_t, nor
  // 1.5f as a double.
  const Case cases[] = {{Arg(true), "unhandled type bool (fixme)"},
                        {Arg(int32_t{5}), "unhandled type int32 (fixme)"},
                        {Arg(uint64_t{5}), "unhandled type uint64 (fixme)"},
                        {Arg(1.5f), "unhandled type float32 (fixme)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = ExecuteTransient(*tx_, "INSERT INTO t(v) VALUES(?)", ExecOptions{.Args = {c.arg}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(Values("SELECT v FROM t", {}).empty());
  // A step failure is the bare code, and the statement is usable again afterwards.
  ASSERT_TRUE(ExecuteTransient(*tx_, "INSERT INTO t(id, v) VALUES(?, 'a')", ExecOptions{.Args = {int64_t{1}}}));
  auto dup = ExecuteTransient(*tx_, "INSERT INTO t(id, v) VALUES(?, 'a')", ExecOptions{.Args = {int64_t{1}}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "SQLITE_CONSTRAINT");
  // Id 1 is taken but 2 is free, so success here shows that the statement accepts a new binding
  // after its failure.
  EXPECT_TRUE(ExecuteTransient(*tx_, "INSERT INTO t(id, v) VALUES(?, 'a')", ExecOptions{.Args = {int64_t{2}}}));
}

}  // namespace
}  // namespace sqlite::sqlitex
