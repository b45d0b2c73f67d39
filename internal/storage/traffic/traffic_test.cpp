#include "internal/storage/traffic/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/storage/traffic/testutil.h"

namespace qx::storage::traffic {
namespace {

using platform::Time;
const platform::Context kBg = platform::Context::Background();

class TrafficTest : public testing_util::TrafficDbTest {
 protected:
  template <class F>
  void Read(F f) {
    auto rx = ReadOnlyConnection(kBg, "test read");
    ASSERT_TRUE(rx.has_value());
    f(*rx);
    CloseReadOnly(*rx);
  }
};

TEST(TrafficModes, NamesAndKinds) {
  const std::pair<int64_t, std::string_view> cases[] = {{0, "unknown"}, {1, "calling"}, {2, "serving"},
                                                        {3, "ingress"}, {7, "invalid"}, {-1, "invalid"}};
  for (auto [kind, name] : cases) EXPECT_EQ(Mode(kind), name) << kind;
  EXPECT_EQ(KindForMode("serving"), 2);
  EXPECT_EQ(KindForMode("unknown"), 0);
  EXPECT_EQ(KindForMode("Calling"), 0);
}

// The write-ahead log is copied into the database while it stays open, once commits have
// filled 1000 pages, without a reader or writer asking for it.
TEST_F(TrafficTest, LogIsCheckpointedWhileOpen) {
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < 80; ++i) Insert({.Kind = 1, .Api = "a", .Path = "/", .RequestBody = body});  // ~1300 pages
  const auto db = root_ / "traffic.db";
  std::error_code ec;
  for (int i = 0; i < 500 && std::filesystem::file_size(db, ec) < 4'000'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(db, ec), 4'000'000u);
  EXPECT_EQ(Count(), 80);
}

// 150 rows: the plain lists give the 100 newest, newest first; the time variants compare
// in milliseconds and exclude a row at exactly the given time.
TEST_F(TrafficTest, ListsLimitOrderAndSinceTime) {
  const Time base = Time::FromUnixMilli(1'700'000'000'000);
  for (int i = 0; i < 150; ++i) {
    Insert({.Kind = 1 + i % 2,
            .Time = base.Add(std::chrono::milliseconds(i)),
            .Api = i % 3 ? "a" : "b",
            .Operation = i % 5 ? "op" : "other",
            .Method = "GET",
            .Path = "/" + std::to_string(i)});
  }
  Read([&](Rx& rx) {
    auto all = ListTraffic(rx);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 100u);
    EXPECT_EQ(all->front().Path, "/149");
    EXPECT_EQ(all->back().Path, "/50");
    const Time t140 = base.Add(std::chrono::milliseconds(140));
    EXPECT_EQ(ListTrafficSinceTime(rx, t140.Add(-std::chrono::milliseconds(1)))->size(), 10u);
    EXPECT_EQ(ListTrafficSinceTime(rx, t140)->size(), 9u);  // exactly its time: excluded
    const auto kind2 = ListTrafficWithKind(rx, 2);
    for (const auto& t : *kind2) EXPECT_EQ(t.Kind, 2);
    EXPECT_EQ(kind2->size(), 75u);
    EXPECT_EQ(ListTrafficWithKindSinceTime(rx, 1, t140)->size(), 4u);  // 142..148
    const auto kind1b = ListTrafficWithKindAndApi(rx, 1, "b");
    for (const auto& t : *kind1b) EXPECT_EQ(t.Api, "b");
    EXPECT_EQ(kind1b->size(), 25u);                                                     // i ≡ 0 mod 6
    EXPECT_EQ(ListTrafficWithKindAndApiSinceTime(rx, 2, "a", t140)->size(), 3u);        // 143, 145, 149
    EXPECT_EQ(ListTrafficWithKindAndApiAndOperation(rx, 1, "b", "other")->size(), 5u);  // i ≡ 0 mod 30
  });
}

// A time with microseconds comes back with its milliseconds only, in local time; all
// fields survive, bytes included.
TEST_F(TrafficTest, GetRoundTripAndDelete) {
  const Time t = Time::FromUnix(1'700'000'000, 123'456'789);
  const int64_t id = Insert(
      {.Kind = 7, .Time = t, .Api = "x", .Method = "POST", .Path = "/p", .RequestBody = std::string("\0\1\2", 3)});
  Read([&](Rx& rx) {
    auto got = GetTraffic(rx, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Time.UnixNano(), 1'700'000'000'123'000'000);
    EXPECT_EQ(got->Time.offset(), Time::FromUnix(1'700'000'000).offset());
    EXPECT_EQ(got->Kind, 7);
    EXPECT_EQ(got->ModeName(), "invalid");
    EXPECT_EQ(got->RequestBody, std::string("\0\1\2", 3));
  });
  auto tx = ReadWriteConnection(kBg, "delete");
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(DeleteTraffic(*tx, id).has_value());
  ASSERT_TRUE(DeleteTraffic(*tx, id).has_value());  // none left: no error
  CloseReadWrite(*tx);
  Read([&](Rx& rx) {
    auto gone = GetTraffic(rx, id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "there is no traffic for " + std::to_string(id));
  });
}

}  // namespace
}  // namespace qx::storage::traffic
