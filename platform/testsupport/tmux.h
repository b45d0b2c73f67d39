#pragma once
// Drives programs in terminals of a private tmux server, for tests of terminal UIs.
#include <chrono>
#include <string>
#include <vector>

#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace platform::testsupport {

class Tmux {
 public:
  // The server's socket lives in a temporary directory of its own; HOME of the programs is `home`.
  explicit Tmux(std::string home);
  ~Tmux();  // kills the server and every program in it
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts argv in a new session `name` of width x height cells; false when tmux failed.
  bool Start(const std::string& name, const std::vector<std::string>& argv, int width = 100, int height = 30);
  // The visible text of the session's pane (empty when the session has ended).
  std::string Capture(const std::string& name);
  // The same with the cells' colours and attributes as SGR sequences.
  std::string CaptureWithEscapes(const std::string& name);
  // Sets a window option of the session ("window-style", "bg=white").
  bool SetWindowOption(const std::string& name, const std::string& option, const std::string& value);
  // Polls Capture until it holds `text`.
  bool WaitFor(const std::string& name, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Keys in tmux's names ("q", "Enter", "Escape", "C-c").
  bool SendKeys(const std::string& name, const std::vector<std::string>& keys);
  bool Resize(const std::string& name, int width, int height);
  // True while the session exists (its program runs).
  bool Alive(const std::string& name);
  // Polls until the session has ended.
  bool WaitEnded(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  RunResult Tm(std::vector<std::string> args);
  TempDir dir_;
  std::string socket_;
  std::string home_;
};

}  // namespace platform::testsupport
