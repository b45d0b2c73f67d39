#pragma once
// A terminal program: one root Model run on an event loop against one Terminal.
//
//   auto p = std::make_shared<platform::tui::Program>(std::move(model), platform::tui::OpenTty(0, 1),
//                                                      ProgramOptions{.alt_screen = true});
//   platform::Status end = p->Run();  // blocks until QuitMsg, Kill or the terminal's end
//
// Run owns the calling thread as the loop: it sets the terminal up (raw mode, alternate
// screen, hidden cursor, paste and mouse reporting; with `background` asks its colour), sends the model its Init and
// then one message at a time, draws View after changes (changed lines only, at most about 60 frames a second) and
// restores the terminal on every way out. Terminal input is decoded on the loop (input.h). Commands run on a small pool
// of threads owned by the program; a command still running when the program ends keeps the model alive until it
// returns, and its message is dropped. Send, Wait, Finished and Kill may be called from any thread but the loop's.
#include <chrono>
#include <memory>

#include "platform/base/error.h"
#include "platform/tui/color.h"
#include "platform/tui/tea.h"
#include "platform/tui/terminal.h"

namespace platform::tui {

struct ProgramOptions {
  bool alt_screen = false;         // draw on the alternate screen
  bool mouse_cell_motion = false;  // report mouse presses, releases, wheel and drags
  // When set, the terminal is asked for its background colour (OSC 11, followed by a device
  // attributes query that every terminal answers) before the first frame; the loop waits
  // for the answer at most kBackgroundWait and this renderer learns whether the background
  // is dark. Without an answer it keeps what it had; a late answer still applies.
  std::shared_ptr<StyleRenderer> background;
};

inline constexpr std::chrono::milliseconds kBackgroundWait{300};

class Program final : public ProgramHandle {
 public:
  Program(std::unique_ptr<Model> model, std::shared_ptr<Terminal> terminal, ProgramOptions options);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop on the calling thread until it ends. Returns no error after a QuitMsg;
  // kCancelled after Kill; kClosed when the terminal's input ended; the terminal's error
  // when it could not be set up or written. Called once.
  Status Run();
  // Ends the loop without the model's involvement (the session behind it went away).
  void Kill();

  void Send(Msg msg) override;
  // The message is lost when the program has ended or kMaxPosted messages wait (a quit
  // message is always queued). Any thread.
  void Post(Msg msg) override;
  void Wait() override;
  bool Finished() const override;

  static constexpr size_t kMaxPosted = 4096;  // messages
  struct Core;                                // the loop's state, shared with the command pool

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::tui
