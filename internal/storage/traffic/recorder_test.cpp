#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/storage/traffic/testutil.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/testing.h"
#include "sqlite/capi/capi.h"
#include "sqlite/sqlitepool/pool.h"

namespace qx::storage::traffic {
namespace {

using namespace std::chrono_literals;
const platform::Context kBg = platform::Context::Background();

// Counts the commits of the writer connection.
class CommitCounter : public sqlite::sqliteh::Tracer {
 public:
  void BeginTx(const platform::Context&, sqlite::sqliteh::TraceConnID, std::string_view, bool,
               const platform::Error*) override {}
  void Close(sqlite::sqliteh::TraceConnID, const platform::Error*) override {}
  void Commit(sqlite::sqliteh::TraceConnID, const platform::Error* err) override {
    if (!err) ++commits;
  }
  void Query(const platform::Context&, sqlite::sqliteh::TraceConnID, std::string_view, std::chrono::nanoseconds,
             const platform::Error*) override {}
  void Rollback(sqlite::sqliteh::TraceConnID, const platform::Error*) override {}
  std::atomic<int> commits = 0;
};

class RecorderTest : public testing_util::TrafficDbTest {
 protected:
  sqlite::sqliteh::Tracer* tracer() override { return &counter_; }
  void TearDown() override {
    StopRecorder();
    TrafficDbTest::TearDown();
  }
  void StartRecorder(RecorderOptions options = {}) {
    stop_ = traffic::Run(done_, wg_, "traffic recorder", std::move(options));
    running_ = true;
  }
  void StopRecorder() {
    if (!running_) return;
    running_ = false;
    stop_->Send(true);
    ASSERT_TRUE(wg_.WaitFor(30s));
  }
  // Captures debug lines.
  void CaptureLog() {
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([this](platform::log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  int Lines(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  template <class P>
  static bool Eventually(P p) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static Traffic Record(int i) {
    return {.Kind = TrafficCalling,
            .Time = platform::Time::Now(),
            .Api = "api",
            .Method = "GET",
            .Path = "/" + std::to_string(i)};
  }

  CommitCounter counter_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  bool running_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records posted before the recorder runs are dropped; a second start is refused.
TEST_F(RecorderTest, DropsBeforeStartAndRefusesSecondStart) {
  SaveTraffic(Record(0));
  StartRecorder();
  base::Completion other;
  platform::WaitGroup other_wg;
  auto second = traffic::Run(other, other_wg, "traffic recorder", {});
  auto posted = other.WaitFirst();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->message(), "invalid starting state for traffic recorder");
  StopRecorder();
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(done_.chan().TryRecv().value_or(std::nullopt).has_value());  // a clean stop posts none
}

// Three records posted within a second land in one commit, each logged, and are announced
// once, after that commit.
TEST_F(RecorderTest, RecordsWithinOneSecondShareOneCommit) {
  std::atomic<int> announced = 0;
  CaptureLog();
  StartRecorder({.on_new_traffic = [&] { ++announced; }});
  // The batch taken at start is released empty after its second; start counting then.
  ASSERT_TRUE(Eventually([&] { return Lines("Read/write traffic connection closed for traffic logging") == 1; }));
  const int before = counter_.commits.load();
  for (int i = 0; i < 3; ++i) SaveTraffic(Record(i));
  ASSERT_TRUE(Eventually([&] { return Count() == 3; }));
  EXPECT_EQ(counter_.commits.load() - before, 1);
  EXPECT_EQ(Lines("Retaking traffic connection"), 1);
  EXPECT_EQ(Lines("Storage insert traffic id="), 3);
  EXPECT_EQ(Lines("Storage insert traffic id=3 calling GET /2"), 1);
  ASSERT_TRUE(Eventually([&] { return announced.load() >= 1; }));
  EXPECT_EQ(announced.load(), 1);
}

// The new-traffic notice comes after the commit: a reader that opens a transaction when
// told (as the terminal UI's views do) sees every record posted before it.
TEST_F(RecorderTest, NoticeComesAfterTheRecordsAreReadable) {
  std::mutex seen_mu;
  std::vector<int64_t> seen;  // rows a reader found at each notice
  StartRecorder({.on_new_traffic = [&] {
    const int64_t n = Count();
    std::lock_guard lock(seen_mu);
    seen.push_back(n);
  }});
  SaveTraffic(Record(0));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen_mu);
    return !seen.empty();
  }));
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen.front(), 1);
}

// A write lock held by another connection for longer than the busy time-out does not end
// the recorder: it logs, tries again, and stores the record once the lock is gone.
TEST_F(RecorderTest, WaitsOutAnotherConnectionsWriteLock) {
  CaptureLog();
  auto other = sqlite::capi::Open((root_ / "traffic.db").string(), sqlite::sqliteh::OpenFlagsDefault);
  ASSERT_TRUE(other.status.has_value());
  ASSERT_TRUE(sqlite::sqlitepool::ExecScript(*other.db, "BEGIN IMMEDIATE;").has_value());
  StartRecorder();
  SaveTraffic(Record(0));
  // Past the 3 s busy time-out.
  ASSERT_TRUE(Eventually([&] { return Lines("recorder cannot begin a batch, retrying") >= 1; }));
  EXPECT_FALSE(done_.chan().TryRecv().value_or(std::nullopt).has_value());  // still running
  ASSERT_TRUE(sqlite::sqlitepool::ExecScript(*other.db, "COMMIT;").has_value());
  ASSERT_TRUE(Eventually([&] { return Count() == 1; }));
  EXPECT_FALSE(done_.chan().TryRecv().value_or(std::nullopt).has_value());
}

// A stop writes and commits what was queued before it; posts after it return at once.
TEST_F(RecorderTest, StopDrainsQueueAndLaterPostsReturn) {
  // Hold the writer so the recorder cannot take its batch while records queue up.
  auto blocker = ReadWriteConnection(kBg, "blocker");
  ASSERT_TRUE(blocker.has_value());
  StartRecorder();
  for (int i = 0; i < 50; ++i) SaveTraffic(Record(i));
  stop_->Send(true);
  running_ = false;
  CloseReadWrite(*blocker);
  ASSERT_TRUE(wg_.WaitFor(30s));
  EXPECT_EQ(Count(), 50);
  // Far more than the queue holds: each post returns at once.
  for (int i = 0; i < 3000; ++i) SaveTraffic(Record(i));
  EXPECT_EQ(Count(), 50);
}

// TrySaveTraffic never waits: before a start it drops the record; while the writer cannot
// take records the queue fills, and then a post is refused and its record left as it was;
// once the writer goes on, posts are taken again.
TEST_F(RecorderTest, TrySaveRefusesWhileTheQueueIsFull) {
  Traffic early = Record(0);
  EXPECT_TRUE(TrySaveTraffic(early));
  auto blocker = ReadWriteConnection(kBg, "blocker");
  ASSERT_TRUE(blocker.has_value());
  StartRecorder();
  for (int i = 0; i < 1000; ++i) {
    Traffic r = Record(i);
    ASSERT_TRUE(TrySaveTraffic(r)) << i;
  }
  Traffic last = Record(1000);
  EXPECT_FALSE(TrySaveTraffic(last));
  EXPECT_EQ(last.Path, "/1000");
  CloseReadWrite(*blocker);
  ASSERT_TRUE(Eventually([&] { return TrySaveTraffic(last); }));
  ASSERT_TRUE(Eventually([&] { return Count() == 1001; }));
}

// A database failure ends the recorder with its error, and producers are not left waiting.
TEST_F(RecorderTest, InsertFailureEndsRecorder) {
  {
    auto tx = ReadWriteConnection(kBg, "drop");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("DROP TABLE traffic").has_value());
    CloseReadWrite(*tx);
  }
  StartRecorder();
  auto first = done_.WaitFirst();
  running_ = false;
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->message(), testing::HasSubstr("no such table"));
  ASSERT_TRUE(wg_.WaitFor(30s));
  for (int i = 0; i < 3000; ++i) SaveTraffic(Record(i));
}

// A full disk (here the writer's page limit) ends the recorder with SQLITE_FULL, and the
// first warning names it rather than "no transaction is active".
TEST_F(RecorderTest, FullDiskIsNamedInTheFirstWarning) {
  std::vector<std::string> warnings;
  platform::log::SetHook([&](platform::log::Level level, std::string_view line) {
    std::lock_guard lock(mu_);
    if (level == platform::log::Level::kWarn) warnings.emplace_back(line);
  });
  {
    auto tx = ReadWriteConnection(kBg, "limit");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("PRAGMA max_page_count=8").has_value());
    ASSERT_TRUE(CloseReadWrite(*tx).has_value());
  }
  StartRecorder();
  Traffic big = Record(0);
  big.ResponseBody = std::string(200000, 'x');
  SaveTraffic(big);
  auto first = done_.WaitFirst();
  running_ = false;
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->message(), testing::HasSubstr("SQLITE_FULL"));
  ASSERT_TRUE(wg_.WaitFor(30s));
  std::lock_guard lock(mu_);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.front(), testing::HasSubstr("SQLITE_FULL"));
  EXPECT_THAT(warnings.front(), testing::Not(testing::HasSubstr("no transaction is active")));
}

}  // namespace
}  // namespace qx::storage::traffic
