/*
 * Runs two timed chores on one detached thread, which sleeps until the nearer of two deadlines or
 * a stop. Run starts the thread and returns the channel that ends it. The chore functions log a
 * returned error and go on, so a failed chore is tried again at a later tick.
 */
#include "internal/system/pulse/pulse.h"

#include <thread>

#include "platform/base/log.h"

namespace qx::system::pulse {
namespace {

std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

void runHourly(const Chores& chores) {
  if (!chores.delete_old_traffic) return;
  if (auto ok = chores.delete_old_traffic(); !ok) {
    platform::log::Warnf("error deleting old traffic: %s", ok.error());
  }
}

void runMinutely(const Chores& chores) {
  const std::tm now = chores.local_now ? chores.local_now() : LocalNow();
  // With a one-minute tick, about five ticks a night get past this test.
  if (now.tm_hour != 0 || now.tm_min >= 5) return;
  if (!chores.rotate_logs) return;
  if (auto ok = chores.rotate_logs(); !ok) {
    platform::log::Warnf("error rotating logs: %s", ok.error());
  }
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Chores chores) {
  auto stop = base::MakeStopChannel(0);
  // Counted before the thread exists, so a wait begun right after Run includes it.
  wg.Add(1);
  std::thread([&done, &wg, name, stop, chores = std::move(chores)] {
    base::WorkerScope scope(done, wg, name);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto next_minute = start + chores.minute;
    auto next_hour = start + chores.hour;
    for (;;) {
      const auto next = std::min(next_minute, next_hour);
      auto [ctx, cancel] = platform::Context::WithDeadline(platform::Context::Background(), next);
      if (stop->Recv(ctx).has_value()) return;
      // Ticks missed while a chore ran are dropped, as a ticker drops them.
      if (Clock::now() >= next_minute) {
        // Deadlines keep to the starting grid: with 60 s ticks, a tick due at 60 whose chore ends
        // at 150 moves on to 180.
        runMinutely(chores);
        while (next_minute <= Clock::now()) next_minute += chores.minute;
      }
      if (Clock::now() >= next_hour) {
        runHourly(chores);
        while (next_hour <= Clock::now()) next_hour += chores.hour;
      }
    }
  }).detach();
  return stop;
}

}  // namespace qx::system::pulse
