/*
 * Holds one process-wide program pointer and forwards each posted message or wait to it; without a
 * program both return at once.
 */
#include "internal/events/events.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace qx::events {
namespace {

std::mutex mu;  // held only to read or replace the target, never while posting
std::shared_ptr<Program> target;
std::atomic<bool> local{false};

// Returns a copy, so the caller's reference keeps the program alive through Post or Wait even when
// SetProgram replaces it meanwhile.
std::shared_ptr<Program> Current() {
  std::lock_guard lock(mu);
  return target;
}

}  // namespace

void SetProgram(std::shared_ptr<Program> p) {
  std::lock_guard lock(mu);
  target = std::move(p);
}

void SendToProgram(std::any msg) {
  if (auto p = Current()) p->Post(std::move(msg));
}

void SetRunningInteractively(bool value) { local.store(value); }

bool RunningInteractively() { return local.load(); }

void Wait() {
  if (auto p = Current()) p->Wait();
}

AlertMsg ImportWarningsAlert(std::string heading, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) heading += "\n- " + w;
  return AlertMsg{std::move(heading), "Import warnings"};
}

}  // namespace qx::events
