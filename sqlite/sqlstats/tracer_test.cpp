/*
 * Checks the SQL statistics tracer by calling it directly, and once through a real connection
 * pool. Transactions and queries go in through the tracer's reporting calls; counters, query rows
 * and the rendered pages come out and are compared with fixed expectations. The fixture's tests
 * run on a clock that moves only when a test adds to it, so elapsed times are exact and whole
 * pages can be compared byte for byte. The pool test uses the real clock and therefore checks
 * counts and states, not durations.
 */
#include "sqlite/sqlstats/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/testsupport/tempdir.h"
#include "sqlite/sqlitepool/pool.h"

namespace sqlite::sqlstats {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HasSubstr;

const platform::Context kCtx = Context::Background();

// A tracer with the named maps of the configuration database and a hand-moved clock.
class TracerTest : public testing::Test {
 protected:
  // The lambda reads now_ at every call rather than copying it, so a later `now_ += 1s` is what
  // the tracer sees next.
  TracerTest() : tracer_([this] { return now_; }) {
    // All six counters are set before the first report, and the tests read them through these same
    // pointers; one left null would crash the test that reads it.
    tracer_.TxCount = std::make_shared<CounterMap>();
    tracer_.TxCommit = std::make_shared<CounterMap>();
    tracer_.TxCommitError = std::make_shared<CounterMap>();
    tracer_.TxRollback = std::make_shared<CounterMap>();
    tracer_.TxTotalSeconds = std::make_shared<FloatMap>();
    tracer_.ConnCloses = std::make_shared<Counter>();
  }
  // Declared before tracer_, so the clock value is initialised before the tracer that reads it and
  // outlives it.
  Tracer::Clock::time_point now_ = Tracer::Clock::time_point(1000s);
  Tracer tracer_;
};

TEST(NormalizeQuery, IntegerInListsShareOneRow) {
  struct Case {
    std::string in, want;
  };
  // Only lists of integers are folded, so placeholders and quoted strings keep their text. A
  // folded list also gets an upper-case IN, which puts "in (1)" and "IN (2,3)" under the same
  // form.
  const Case cases[] = {
      {"SELECT * FROM t WHERE id in ( 1,2 ,  3 )", "SELECT * FROM t WHERE id IN (...)"},
      {"SELECT * FROM t WHERE id IN (7)", "SELECT * FROM t WHERE id IN (...)"},
      {"SELECT * FROM t WHERE id in ($a, $b)", "SELECT * FROM t WHERE id in ($a, $b)"},
      {"SELECT * FROM t WHERE k IN ('a', 'b')", "SELECT * FROM t WHERE k IN ('a', 'b')"},
      // Neither substring occurs, so the expression never runs although it would match.
      {"SELECT * FROM t WHERE id In (1, 2)", "SELECT * FROM t WHERE id In (1, 2)"},
      {"SELECT * FROM t WHERE id in(1, 2)", "SELECT * FROM t WHERE id in(1, 2)"},
      {"SELECT 1 WHERE a in (1) AND b IN (2,3)", "SELECT 1 WHERE a IN (...) AND b IN (...)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tracer::NormalizeQuery(c.in), c.want);

  // Durations are passed in by the caller, so the real clock of this tracer has no effect: 1 ms +
  // 3 ms = 4 ms over 2 runs gives a mean of 2 ms.
  Tracer t;
  t.Query(kCtx, 1, "SELECT v FROM t WHERE id IN (1, 2)", 1ms, nullptr);
  t.Query(kCtx, 1, "SELECT v FROM t WHERE id IN (3,4,5)", 3ms, nullptr);
  auto rows = t.Collect();
  // Must stop the test on failure, because the lines below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Count, 2);
  EXPECT_EQ(rows[0].TotalDuration, 4ms);
  EXPECT_EQ(rows[0].MeanDuration, 2ms);
}

// The fixed markup before the rows. It is compared byte for byte, so any change to the page's
// tabs, line breaks or links has to be repeated here.
constexpr std::string_view kTraceHead =
    "<!DOCTYPE html><html><body>\n\t<p>This page traces the SQLite queries run through the SQLite access "
    "layer.</p>\n\t<table border=\"1\">\n\t<tr>\n\t"
    "<th><a href=\"?sort=query\">Query</a></th>\n\t"
    "<th><a href=\"?sort=count\">Count</a></th>\n\t"
    "<th><a href=\"?sort=duration\">Duration</a></th>\n\t"
    "<th><a href=\"?sort=mean\">Mean</a></th>\n\t"
    "<th><a href=\"?sort=errors\">Errors</a></th>\n\t"
    "</tr>\n\t";
constexpr std::string_view kTraceTail = "</table></body></html>";

TEST_F(TracerTest, TracePageRowsAndSortOrders) {
  auto empty = tracer_.Handle("");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(empty.body, std::string(kTraceHead) + std::string(kTraceTail));

  // a: 3 runs, 2.6 s in all (mean 866.667 ms -> 867ms); b: 1 run of 1.2345 ms with an
  // error (mean -> 1.235ms -> 1ms); c: 2 runs of 250.4 µs (mean -> 250µs).
  for (int i = 0; i < 3; ++i) tracer_.Query(kCtx, 0, "a", i == 0 ? 2s : 300ms, nullptr);
  const platform::Error err("boom");
  tracer_.Query(kCtx, 0, "b", 1234500ns, &err);
  for (int i = 0; i < 2; ++i) tracer_.Query(kCtx, 0, "c", 250400ns, nullptr);
  // Durations are printed rounded, totals to whole seconds: 2 s + 2 × 300 ms = 2.6 s shows as 3s,
  // while the totals of b and c show as 0s.
  const std::string row_a = "<tr><td>a</td><td>3</td><td>3s</td><td>867ms</td><td>0</td></tr>\n";
  const std::string row_b = "<tr><td>b</td><td>1</td><td>0s</td><td>1ms</td><td>1</td></tr>\n";
  const std::string row_c = "<tr><td>c</td><td>2</td><td>0s</td><td>250µs</td><td>0</td></tr>\n";
  auto page = [&](const std::string& rows) { return std::string(kTraceHead) + rows + std::string(kTraceTail); };

  struct Case {
    std::string query, rows;
  };
  // Text sorts ascending and numbers descending. Sorting by duration must use the unrounded
  // totals: b (1.2345 ms) comes before c (0.5008 ms) although both print 0s.
  const Case cases[] = {
      {"", row_a + row_c + row_b},
      {"sort=count", row_a + row_c + row_b},
      {"sort=query", row_a + row_b + row_c},
      {"sort=duration", row_a + row_b + row_c},
      {"sort=mean&sort=errors", row_a + row_b + row_c},  // the first value counts
      {"sort=+mean%20", row_a + row_b + row_c},          // surrounding white space removed
      {"x=1&sort=errors", row_b + row_a + row_c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = tracer_.Handle(c.query);
    EXPECT_EQ(p.status, 200);
    // Ties (a and c under "errors") may come in either order.
    if (c.query == "x=1&sort=errors") {
      // Only b has an error, so its place at the top is certain and the rest of the body is left
      // unchecked.
      EXPECT_THAT(p.body, testing::StartsWith(std::string(kTraceHead) + row_b));
    } else {
      EXPECT_EQ(p.body, page(c.rows));
    }
  }
}

TEST_F(TracerTest, UnknownSortIsRefused) {
  // Sort names are case-sensitive, so "Count" is refused although "count" is valid.
  auto p = tracer_.Handle("sort=Count");
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(p.body, "unknown sort: \"Count\"\n");
  // The value is percent-decoded first, to a quote, an x and a backslash, and then quoted for the
  // message with the quote and the backslash escaped.
  EXPECT_EQ(tracer_.Handle("sort=%22x%5C").body, "unknown sort: \"\\\"x\\\\\"\n");
}

// Each transaction is counted twice, once under its label and once under "read" or "write", so the
// two sets of keys must agree.
TEST_F(TracerTest, TransactionCountersPerLabelAndKind) {
  const platform::Error busy("SQLITE_BUSY: database is locked");
  tracer_.BeginTx(kCtx, 0, "save", false, nullptr);
  now_ += 2s;
  tracer_.Commit(0, nullptr);
  tracer_.BeginTx(kCtx, 0, "save", false, nullptr);
  now_ += 1500ms;
  tracer_.Commit(0, &busy);
  tracer_.BeginTx(kCtx, 1, "list", true, &busy);  // a failed BEGIN still counts
  now_ += 500ms;
  // The error passed here is ignored: the transaction still counts as a rollback and its 0.5 s are
  // added.
  tracer_.Rollback(1, &busy);

  EXPECT_EQ(tracer_.TxCount->Get("save"), 2);
  EXPECT_EQ(tracer_.TxCount->Get("write"), 2);
  EXPECT_EQ(tracer_.TxCount->Get("list"), 1);
  EXPECT_EQ(tracer_.TxCount->Get("read"), 1);
  EXPECT_EQ(tracer_.TxCommit->Get("save"), 1);
  EXPECT_EQ(tracer_.TxCommitError->Get("save"), 1);
  EXPECT_EQ(tracer_.TxCommitError->Get("write"), 1);
  EXPECT_EQ(tracer_.TxRollback->Get("list"), 1);
  EXPECT_EQ(tracer_.TxRollback->Get("read"), 1);
  // 2 s from the successful commit plus 1.5 s from the failed one.
  EXPECT_DOUBLE_EQ(tracer_.TxTotalSeconds->Get("save"), 3.5);  // the failed commit's too
  EXPECT_DOUBLE_EQ(tracer_.TxTotalSeconds->Get("write"), 3.5);
  EXPECT_DOUBLE_EQ(tracer_.TxTotalSeconds->Get("read"), 0.5);
  // Connection 3 never began a transaction; its close is counted all the same.
  tracer_.Close(3, nullptr);
  EXPECT_EQ(tracer_.ConnCloses->Value(), 1);

  tracer_.Query(kCtx, 0, "q", 1ms, nullptr);
  // Reset empties the maps but leaves them attached, so the same pointers can be read afterwards.
  tracer_.Reset();
  EXPECT_TRUE(tracer_.TxCount->Snapshot().empty());
  EXPECT_TRUE(tracer_.TxTotalSeconds->Snapshot().empty());
  EXPECT_EQ(tracer_.ConnCloses->Value(), 0);
  EXPECT_TRUE(tracer_.Collect().empty());
  EXPECT_THAT(tracer_.HandleConns().body, HasSubstr("<h1>Transactions (0)</h1>"));

  // A bare tracer skips every counter.
  Tracer bare;
  // Nothing is asserted here; the calls only have to return without touching the null counters.
  bare.BeginTx(kCtx, 0, "x", false, nullptr);
  bare.Commit(0, nullptr);
  bare.Close(0, nullptr);
}

TEST_F(TracerTest, ConnsPageShowsTheLatestTransactionOfEachConnection) {
  tracer_.BeginTx(kCtx, 2, "read <config> & 'x'", true, nullptr);  // earliest start
  now_ += 1s;
  tracer_.BeginTx(kCtx, 0, "old", false, nullptr);
  now_ += 1s;
  tracer_.Commit(0, nullptr);
  tracer_.BeginTx(kCtx, 0, "save \"a\"", false, nullptr);  // replaces "old"
  now_ += 250ms;
  tracer_.Commit(0, nullptr);  // ended: 250ms, no longer grows
  now_ += 10s;
  const platform::Error busy("SQLITE_BUSY");
  tracer_.BeginTx(kCtx, 1, "failed", true, &busy);  // shown as running
  now_ += 1500ms;

  auto p = tracer_.HandleConns();
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.content_type, "text/html; charset=utf-8");
  // Rows follow the start times: connection 2, then 0, then 1. A running transaction is in
  // <strong> and grows with the clock (1 + 1 + 0.25 + 10 + 1.5 = 13.75s); an ended one is in <i>
  // with its final time. Labels are HTML-escaped.
  EXPECT_EQ(p.body,
            "<!DOCTYPE html><html><title>sqlite conns</title><body>\n"
            "<h1>Transactions (3)</h1>\n"
            "<table>\n"
            "\n\t<tr><td>RO</td><td><strong>read &lt;config&gt; &amp; &#39;x&#39;</strong></td><td>13.75s</td></tr>"
            "\n\t<tr><td>RW</td><td><i>save &#34;a&#34;</i></td><td>250ms</td></tr>"
            "\n\t<tr><td>RO</td><td><strong>failed</strong></td><td>1.5s</td></tr>"
            "</table></body></html>\n");
  now_ += 1h;
  EXPECT_THAT(tracer_.HandleConns().body, HasSubstr("<i>save &#34;a&#34;</i></td><td>250ms<"));
}

// The pool reports to the tracer from many threads; every transaction is counted.
TEST(TracerWithPool, CountsConcurrentTransactions) {
  const platform::testsupport::TempDir dir;
  // The pool is given a plain pointer to this tracer, so the tracer is declared outside the block
  // and outlives the pool. TxCommitError and ConnCloses stay null, which the tracer must tolerate.
  Tracer tracer;
  tracer.TxCount = std::make_shared<CounterMap>();
  tracer.TxCommit = std::make_shared<CounterMap>();
  tracer.TxRollback = std::make_shared<CounterMap>();
  tracer.TxTotalSeconds = std::make_shared<FloatMap>();
  {
    auto pool = sqlite::sqlitepool::Pool::NewPool((dir / "x.db").string(), 3, nullptr, &tracer);
    ASSERT_TRUE(pool.has_value());
    std::vector<std::thread> threads;
    // 4 threads × 25 rounds make 100 write and 100 read transactions, the totals expected below.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int r = 0; r < 25; ++r) {
          auto tx = (*pool)->BeginTx(kCtx, "w");
          // ASSERT in a lambda returns only from that thread's function; the other threads carry
          // on and the totals then fall short of 100.
          ASSERT_TRUE(tx.has_value());
          ASSERT_TRUE(tx->Commit().has_value());
          auto rx = (*pool)->BeginRx(kCtx, "r");
          ASSERT_TRUE(rx.has_value());
          rx->Rollback();
          (void)tracer.HandleConns();
        }
      });
    }
    // The threads use the pool by reference, so they must be joined before the block ends and
    // destroys it.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(tracer.TxCount->Get("w"), 100);
  EXPECT_EQ(tracer.TxCount->Get("write"), 100);
  EXPECT_EQ(tracer.TxCommit->Get("w"), 100);
  EXPECT_EQ(tracer.TxRollback->Get("read"), 100);
  EXPECT_GE(tracer.TxTotalSeconds->Get("r"), 0.0);
  // Connections 0 (writer) and at least one reader appear, every transaction ended.
  auto body = tracer.HandleConns().body;
  EXPECT_THAT(body, HasSubstr("<i>w</i>"));
  // <strong> marks a running transaction, so its absence shows that every recorded one was ended.
  EXPECT_THAT(body, testing::Not(HasSubstr("<strong>")));
}

}  // namespace
}  // namespace sqlite::sqlstats
