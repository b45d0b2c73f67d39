/*
 * Keeps one shared target program for the whole process and hands messages to it. Current copies
 * the pointer under the lock, so the program stays alive during a post even if SetProgram replaces
 * it meanwhile.
 */
#include "internal/ui/program/program.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/tui/program.h"

namespace qx::ui::program {
namespace {

std::mutex mu;  // held only to read or replace the target, never while posting
std::shared_ptr<platform::tui::ProgramHandle> target;
std::atomic<bool> local{false};

std::shared_ptr<platform::tui::ProgramHandle> Current() {
  std::lock_guard lock(mu);
  return target;
}

}  // namespace

void SetProgram(std::shared_ptr<platform::tui::ProgramHandle> p) {
  std::lock_guard lock(mu);
  target = std::move(p);
}

void SendToProgram(platform::tui::Msg msg) {
  auto p = Current();
  if (!p) return;
  // Prefers a target's own queue; Send is the fallback for a handle that is neither type.
  if (auto* framework = dynamic_cast<platform::tui::Program*>(p.get())) {
    framework->Post(std::move(msg));
  } else if (auto* poster = dynamic_cast<Poster*>(p.get())) {
    poster->Post(std::move(msg));
  } else {
    p->Send(std::move(msg));
  }
}

void SetRunningInteractively(bool value) { local.store(value); }

bool RunningInteractively() { return local.load(); }

void Wait() {
  if (auto p = Current()) p->Wait();
}

}  // namespace qx::ui::program
