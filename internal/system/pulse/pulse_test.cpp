#include "internal/system/pulse/pulse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qx::system::pulse {
namespace {

using namespace std::chrono_literals;

std::tm At(int hour, int minute) {
  std::tm tm{};
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return tm;
}

// Rotation is asked for from 00:00 to 00:04 local time only.
TEST(Pulse, MinutelyRotatesOnlyInTheFirstFiveMinutesAfterMidnight) {
  struct Case {
    int hour, minute;
    bool rotates;
  };
  const Case cases[] = {{0, 0, true}, {0, 3, true}, {0, 4, true}, {0, 5, false}, {23, 59, false}, {12, 0, false}};
  for (const auto& c : cases) {
    int calls = 0;
    Chores chores;
    chores.rotate_logs = [&]() -> platform::Status {
      ++calls;
      return {};
    };
    chores.local_now = [&] { return At(c.hour, c.minute); };
    runMinutely(chores);
    EXPECT_EQ(calls, c.rotates ? 1 : 0) << c.hour << ":" << c.minute;
  }
}

// The stop value is taken only after a running chore has finished; then the empty value
// is posted.
TEST(Pulse, StopWaitsForTheRunningChoreThenPostsEmpty) {
  std::atomic<int> deletions{0};
  std::atomic<bool> in_chore{false};
  Chores chores;
  chores.hour = 20ms;
  chores.minute = 1h;
  chores.delete_old_traffic = [&]() -> platform::Status {
    in_chore = true;
    std::this_thread::sleep_for(50ms);
    ++deletions;
    in_chore = false;
    return platform::Fail("locked");  // logged, never ends the heartbeat
  };
  base::Completion done;
  platform::WaitGroup wg;
  auto stop = system::pulse::Run(done, wg, "heartbeat", chores);
  while (!in_chore) std::this_thread::sleep_for(1ms);
  stop->Send(true);  // waits: the channel has no room and the loop is busy
  EXPECT_GE(deletions.load(), 1);
  wg.Wait();
  EXPECT_EQ(done.WaitFirst(), std::nullopt);
}

}  // namespace
}  // namespace qx::system::pulse
