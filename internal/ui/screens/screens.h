#pragma once
// The screen contract of the terminal UI. Every screen keeps a reference to its Window, is
// drawn for the window's Width and Height, and runs only on its program's loop.
#include <string>
#include <string_view>

#include "platform/tui/tea.h"

namespace qx::ui::screens {

class Window;

class Model {
 public:
  virtual ~Model() = default;
  // The command to run when the screen is pushed or uncovered (may be none).
  virtual platform::tui::Cmd Init() = 0;
  // The short title of the breadcrumb.
  virtual std::string Title() = 0;
  // Handles one message; the model the program keeps is always the window.
  virtual platform::tui::Cmd Update(const platform::tui::Msg& msg) = 0;
  virtual std::string View() = 0;
};

// A screen that wants some keys before the window applies its global keys.
class Consumes {
 public:
  virtual ~Consumes() = default;
  virtual bool ConsumesKey(std::string_view key) = 0;
};

}  // namespace qx::ui::screens
