#pragma once
// Where a program's bytes come from and go to: the process's own terminal, or a remote
// one (an SSH session channel) whose owner pushes input and size changes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace platform::tui {

// What a terminal reports while it runs. Called from a thread of the terminal's choosing,
// never after Stop has returned.
struct TerminalEvents {
  std::function<void(std::string_view bytes)> input;  // bytes typed or pasted
  std::function<void(int width, int height)> resize;  // cells
  std::function<void()> closed;                       // no more input will come
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Enters raw mode and starts reporting events. Called once.
  virtual Status Start(TerminalEvents events) = 0;
  // Stops reporting events and restores the mode Start changed. Safe to call twice.
  virtual void Stop() = 0;
  // Writes all of bytes; blocks while the peer is slow.
  virtual Status Write(std::string_view bytes) = 0;
  // The size in cells; zero when unknown.
  virtual WindowSizeMsg Size() = 0;
};

// Process-wide: one tty terminal per process; it owns the SIGWINCH handler.
// The process's own terminal on in_fd/out_fd: raw mode through termios, input read on a
// thread of its own, SIGWINCH for size changes. Start fails (kInvalidArgument) unless both
// are a tty. One at a time per process (it owns the SIGWINCH handler while started).
std::unique_ptr<Terminal> OpenTty(int in_fd, int out_fd);

// A terminal at the end of a byte stream. Output goes to `write`; the owner calls Feed,
// Resize and Close from its own thread as the stream delivers them. Input fed before Start
// is kept for the program; a size change before Start only changes Size.
class RemoteTerminal final : public Terminal {
 public:
  using Writer = std::function<Status(std::string_view)>;
  RemoteTerminal(Writer write, WindowSizeMsg size);

  void Feed(std::string_view bytes);
  void Resize(int width, int height);
  void Close();

  Status Start(TerminalEvents events) override;
  void Stop() override;
  Status Write(std::string_view bytes) override { return write_(bytes); }
  WindowSizeMsg Size() override;

 private:
  Writer write_;
  std::mutex mu_;  // guards events_, started_, size_; held while an event is reported
  TerminalEvents events_;
  bool started_ = false;
  bool closed_ = false;
  std::string early_;  // input fed before Start
  WindowSizeMsg size_;
};

}  // namespace platform::tui
