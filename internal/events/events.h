#pragma once
// The process's events for its terminal UI: whoever holds news for the operator posts it
// with SendToProgram, whether a terminal UI runs or not. The terminal UI subscribes with
// SetProgram: at most one program is the target at a time (the local one, or that of the
// newest SSH session). An event is a value of any type; the program's loop takes it as a
// message. The bus sits below every subsystem that posts to it and knows nothing of the
// terminal-UI framework.
#include <any>
#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx::events {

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
// The "Import warnings" alert: `heading`, then one "- " line per warning.
AlertMsg ImportWarningsAlert(std::string heading, const std::vector<std::string>& warnings);

// What the bus posts to: a terminal program's loop.
class Program {
 public:
  virtual ~Program() = default;
  // Queues msg for the loop and returns at once; the message is lost when it cannot be
  // queued or the program has ended.
  virtual void Post(std::any msg) = 0;
  // Blocks until the program has ended.
  virtual void Wait() = 0;
};

// Process-wide: one bus per running qx; every subsystem posts, one terminal UI reads.
// Makes `p` the target of SendToProgram, replacing any earlier one; nullptr leaves none.
void SetProgram(std::shared_ptr<Program> p);

// The same for a program of the terminal-UI framework, or anything else with
// Post(std::any) and Wait() (platform::tui::ProgramHandle, whose Post is its Send when it
// has no queue of its own).
template <class Handle>
requires(!std::derived_from<Handle, Program>) void SetProgram(std::shared_ptr<Handle> handle) {
  class Adapter final : public Program {
   public:
    explicit Adapter(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
    void Post(std::any msg) override { h_->Post(std::move(msg)); }
    void Wait() override { h_->Wait(); }

   private:
    std::shared_ptr<Handle> h_;
  };
  SetProgram(handle ? std::make_shared<Adapter>(std::move(handle)) : std::shared_ptr<Program>());
}

// Queues msg for the target's loop and returns at once: a poster never waits on a terminal
// UI, however slow its loop or its terminal. With no program registered, after the
// program has ended, or when too many messages wait, the message is lost.
void SendToProgram(std::any msg);

// True once the local terminal UI runs.
void SetRunningInteractively(bool local);
bool RunningInteractively();

// Blocks until the registered program has ended; returns at once when there is none.
void Wait();

}  // namespace qx::events
