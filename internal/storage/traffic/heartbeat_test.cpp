// The heartbeat's hourly chore on a real traffic database, with an injected clock.
#include <gtest/gtest.h>

#include <thread>

#include "internal/storage/traffic/testutil.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/pulse/pulse.h"

namespace qx::storage::traffic {
namespace {

using namespace std::chrono_literals;
using platform::Time;

class HeartbeatTest : public testing_util::TrafficDbTest {};

TEST_F(HeartbeatTest, HourlyChoreDeletesTrafficOlderThanSevenDays) {
  const Time now = Time::FromUnix(1'800'000'000);
  // The cutoff is 168 hours before now. At 169 hours this row is one hour past it and goes; the
  // next, at 167 hours, is one hour short of it and stays.
  Insert({.Time = now.Add(-169h), .Path = "/old"});
  Insert({.Time = now.Add(-167h), .Path = "/recent"});
  system::pulse::Chores chores;
  chores.delete_old_traffic = [now] { return DeleteOldTrafficChore(now); };
  system::pulse::runHourly(chores);
  auto rx = ReadOnlyConnection(platform::Context::Background(), "check");
  ASSERT_TRUE(rx.has_value());
  auto rows = ListTraffic(*rx);
  // The rows were copied into a vector, so the connection can close before they are checked.
  CloseReadOnly(*rx);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Path, "/recent");
}

// The running heartbeat calls the chore on its hour tick; a stop ends it with no error.
TEST_F(HeartbeatTest, RunningHeartbeatDeletesOnItsTick) {
  const Time now = Time::FromUnix(1'800'000'000);
  Insert({.Time = now.Add(-169h), .Path = "/old"});
  system::pulse::Chores chores;
  chores.delete_old_traffic = [now] { return DeleteOldTrafficChore(now); };
  // A 20 ms hour makes the tick come soon, while a one-hour minute keeps the other tick out of the
  // test.
  chores.hour = 20ms;
  chores.minute = 1h;
  base::Completion done;
  platform::WaitGroup wg;
  auto stop = system::pulse::Run(done, wg, "heartbeat", chores);
  // The delete happens on the heartbeat's thread, so the count is polled for up to 20 s.
  for (auto end = std::chrono::steady_clock::now() + 20s; Count() != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Count(), 0);
  stop->Send(true);
  // The thread must have ended before its outcome is read.
  ASSERT_TRUE(wg.WaitFor(30s));
  EXPECT_FALSE(done.WaitFirst().has_value());
}

}  // namespace
}  // namespace qx::storage::traffic
