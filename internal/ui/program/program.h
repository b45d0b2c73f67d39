#pragma once
// The process's message bus to its terminal UI: whoever holds news for the operator posts
// it with SendToProgram, whether a terminal UI runs or not. At most one program is the
// target at a time: the local one, or that of the newest SSH session.
#include <memory>
#include <string>

#include "platform/tui/tea.h"

namespace qx::ui::program {

// Stored configuration or Envoy's configuration changed; the screen on top re-reads.
struct ReloadMsg {};
// A traffic record was stored; traffic lists refresh (debounced).
struct NewTrafficMsg {};
// A traffic record was deleted from the traffic list; traffic lists refresh at once.
struct DeletedTrafficMsg {};
// A notice: one line goes to the status line, several lines open an alert panel.
struct AlertMsg {
  std::string Message;
  std::string Title;
};

// Makes `p` the target of SendToProgram, replacing any earlier one.
void SetProgram(std::shared_ptr<platform::tui::ProgramHandle> p);

// Queues msg for the target's loop and returns at once: a poster never waits on a terminal
// UI, however slow its loop or its terminal. With no program registered, after the
// program has ended, or when too many messages wait, the message is lost. A target
// without a queue of its own gets the message through its Send (ProgramHandle::Post).
void SendToProgram(platform::tui::Msg msg);

// True once the local terminal UI runs.
void SetRunningInteractively(bool local);
bool RunningInteractively();

// Blocks until the registered program has ended; returns at once when there is none.
void Wait();

}  // namespace qx::ui::program
