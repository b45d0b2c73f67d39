#pragma once
// The terminal-UI framework's core types: messages, commands and models.
//
// A program runs one root Model on an event loop. Every input (keys, mouse, window size)
// and every command result arrives as a Msg; Update handles one message at a time on the
// loop and may return a Cmd. A Cmd runs off the loop (on a pool thread) and its result
// Msg is delivered back to Update. Models never block in Update or View.
#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::tui {

// Any copyable value. Errors travel as platform::Error values.
using Msg = std::any;

// A unit of work run off the event loop; an empty function is "no command". A command
// that returns an empty Msg delivers nothing.
using Cmd = std::function<Msg()>;

// The typed view of a message: nullptr when it holds another type.
template <class T>
const T* As(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

// Ends the event loop when the loop takes it; the root model never sees it.
struct QuitMsg {};
Msg Quit();  // usable as a Cmd: `return platform::tui::Quit;`

// Runs its commands concurrently; their messages arrive in any order.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
// Runs its commands one after another: each message is delivered before the next runs.
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
// Empty commands are dropped; none left gives no command, one gives that command.
Cmd Batch(std::vector<Cmd> cmds);
Cmd Sequence(std::vector<Cmd> cmds);

// A command that waits `delay` and then delivers fn(now). Its type is TickCmd, so code
// that runs commands by hand (tests) can tell a timer from other work.
struct TickCmd {
  std::chrono::nanoseconds delay;
  std::function<Msg(std::chrono::system_clock::time_point)> fn;
  Msg operator()() const;
};
Cmd Tick(std::chrono::nanoseconds delay, std::function<Msg(std::chrono::system_clock::time_point)> fn);

// The terminal's size in cells; sent at start and on every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A key press by its text form, the one screens compare with:
//   printable input  the character itself ("a", "A", "?", " " for the space bar, "é")
//   named keys       "enter", "tab", "backspace", "delete", "esc", "up", "down", "left",
//                    "right", "home", "end", "pgup", "pgdown", "insert", "f1".."f12"
//   modifiers        prefixed in this order: "ctrl+", "alt+", "shift+"
//                    ("ctrl+c", "alt+enter", "shift+tab", "ctrl+up", "ctrl+shift+left")
// A paste arrives as one KeyMsg with `paste` set and the pasted text in `text`.
struct KeyMsg {
  std::string key;   // the text form above
  std::string text;  // the characters typed or pasted (empty for named keys)
  bool paste = false;
  const std::string& String() const { return key; }
};

enum class MouseButton { kNone, kLeft, kMiddle, kRight, kWheelUp, kWheelDown, kWheelLeft, kWheelRight };
enum class MouseAction { kPress, kRelease, kMotion };

// A mouse event in cell coordinates (0-based, column x, row y).
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
};

// The root model of a program, or a component inside one. Runs only on its loop.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// What the rest of the process holds of a running program.
class ProgramHandle {
 public:
  virtual ~ProgramHandle() = default;
  // Offers msg to the loop and waits until the loop takes it or the program has ended
  // (then the message is lost). Never call it from inside Update or View.
  virtual void Send(Msg msg) = 0;
  // Queues msg for the loop and returns at once, whatever the loop is doing; the message
  // is lost when it cannot be queued. A handle without a queue of its own sends it.
  virtual void Post(Msg msg) { Send(std::move(msg)); }
  // Blocks until the program has ended.
  virtual void Wait() = 0;
  // True once the event loop has ended (or the program was killed).
  virtual bool Finished() const = 0;
};

}  // namespace platform::tui
