/*
 * Builds commands out of other commands without running them. Batch and Sequence drop empty
 * entries and return one command whose message carries the rest to whoever runs it; Tick's command
 * sleeps on the thread that calls it.
 */
#include "platform/tui/tea.h"

#include <thread>
#include <utility>

namespace platform::tui {

Msg Quit() { return QuitMsg{}; }

namespace {

std::vector<Cmd> Present(std::vector<Cmd> cmds) {
  std::vector<Cmd> out;
  out.reserve(cmds.size());
  for (auto& c : cmds) {
    if (c) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  auto present = Present(std::move(cmds));
  if (present.empty()) return {};
  if (present.size() == 1) return std::move(present.front());
  // The list is copied into the message rather than moved, so the command can be run more than
  // once.
  return [present = std::move(present)]() -> Msg { return BatchMsg{present}; };
}

Cmd Sequence(std::vector<Cmd> cmds) {
  auto present = Present(std::move(cmds));
  if (present.empty()) return {};
  if (present.size() == 1) return std::move(present.front());
  return [present = std::move(present)]() -> Msg { return SequenceMsg{present}; };
}

Cmd Tick(std::chrono::nanoseconds delay, std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  return TickCmd{delay, std::move(fn)};
}

Msg TickCmd::operator()() const {
  std::this_thread::sleep_for(delay);
  return fn(std::chrono::system_clock::now());
}

}  // namespace platform::tui
