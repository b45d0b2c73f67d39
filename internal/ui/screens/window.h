#pragma once
// Window: the root model of every terminal program. It keeps the stack of screens (the main
// overview at the bottom, never removed), shows the top one, routes every message and key,
// owns the global keys and draws the status line on the last row. Runs only on its
// program's loop. Commands that screens return run off the loop and must not point into a
// screen: a popped screen is destroyed on the window's next message.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ui/screens/screens.h"
#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace platform::tui {
class StyleRenderer;
}
namespace qx::ui::components::help {
class Helpful;
}

namespace qx::ui::screens {

class Window final : public platform::tui::Model {
 public:
  explicit Window(bool local);

  platform::tui::Cmd Init() override;
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override;
  std::string View() override;

  // Appends the screen, gives it the window's size and runs its Init: the sequence of the
  // two commands (the size's first).
  platform::tui::Cmd Push(std::unique_ptr<screens::Model> screen);
  // Removes the top screen unless it is the last; the uncovered screen gets the window's
  // size and its Init command is returned. When an error screen is removed and the screen
  // it uncovers fails again at once with the same error, that screen is left too (the
  // error goes to the status line), so esc from an error never comes back to it.
  platform::tui::Cmd Pop();
  screens::Model* Top() const { return contents_.back().get(); }
  size_t Depth() const { return contents_.size(); }

  // Rows for screens (the terminal's height less the status line) and columns.
  int Height = 20;
  int Width = 80;
  // True for the local terminal UI, false for an SSH session's.
  const bool Local;

  bool IsTooSmall() const { return Width < 30 || Height < 20; }
  // A rule of "─" across the window.
  std::string Separator() const;
  // Heights of the upper and the lower table under the text `top`.
  std::pair<int, int> SplitTableHeights(std::string_view top);
  int BottomTableHeight() const { return bottom_table_height_; }
  // The view of the screen directly below `foreground`, filled to the window's height.
  std::string Background(const screens::Model* foreground);
  // The top of a screen: the application block and the screen's key hints over the
  // breadcrumb, or one line when compact.
  std::string Header(components::help::Helpful& screen);
  // The breadcrumb: host name and the titles of the stack.
  std::string TitleLine() const;
  // The view used while the window is too small.
  std::string MiniView() const;
  // "Envoy v1.2.3" once the server information arrived; empty before.
  const std::string& EnvoyVersion() const { return envoy_version_; }
  bool Compact() const { return compact_; }

 private:
  platform::tui::Cmd Forward(const platform::tui::Msg& msg);
  platform::tui::Cmd OnKey(const platform::tui::KeyMsg& key);
  platform::tui::Cmd OnError(const platform::Error& err, const platform::tui::Msg& msg);
  void SetAlert(std::string_view message);
  void RenderStatusLine();

  std::vector<std::unique_ptr<screens::Model>> contents_;
  std::vector<std::unique_ptr<screens::Model>> popped_;  // destroyed on the next message
  bool showing_help_ = false;
  bool showing_confirmation_ = false;
  bool showing_error_ = false;
  // The screen an error screen uncovered, until the next key, and that error's text: the
  // same error again then (its reload failed again) makes the window leave the screen
  // rather than show the error once more.
  const screens::Model* uncovered_by_error_ = nullptr;
  std::string shown_error_;
  bool compact_ = false;
  std::string uname_;
  std::string alert_message_;
  std::chrono::system_clock::time_point alert_time_{};
  std::string status_line_;
  std::string envoy_version_;
  int bottom_table_height_ = 7;
};

// A window for one terminal program: every style renders with `renderer` (none: the process's
// own terminal), and the main screen is pushed (its Init runs once, from the window's).
std::unique_ptr<Window> NewWindow(std::shared_ptr<const platform::tui::StyleRenderer> renderer, bool local);

// The screen at the bottom of every stack.
std::unique_ptr<Model> NewMainScreen(Window& window);

}  // namespace qx::ui::screens
