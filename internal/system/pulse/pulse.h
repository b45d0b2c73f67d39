#pragma once
// The heartbeat worker: every hour it deletes old recorded traffic, every minute it asks
// the Envoy runner to rotate the access log when the local time is 00:00 to 00:04.
// One thread runs the loop and both chores; a stop waits for a running chore to end.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "internal/base/worker.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace qx::system::pulse {

struct Chores {
  // Deletes traffic older than 168 hours in a transaction labelled "pulse hourly";
  // returns an error only for the deletion itself (an unavailable transaction is passed
  // over silently by the implementation).
  std::function<platform::Status()> delete_old_traffic;
  // The runner's RotateLogs.
  std::function<platform::Status()> rotate_logs;
  // Local time now (tests inject a clock).
  std::function<std::tm()> local_now;
  std::chrono::steady_clock::duration hour = std::chrono::hours(1);
  std::chrono::steady_clock::duration minute = std::chrono::minutes(1);
};

// Starts the heartbeat running `chores` (start-up binds them to their subsystems); the
// returned stop channel has no room.
base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Chores chores);

void runHourly(const Chores& chores);
void runMinutely(const Chores& chores);

}  // namespace qx::system::pulse
