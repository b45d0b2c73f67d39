#pragma once
// The focus ring of a screen with several focusable parts: "tab"/"right" and
// "shift+tab"/"left" move the focus (wrapping both ways); every other message goes to
// the focused part. Event loop only.
#include <memory>
#include <vector>

#include "platform/tui/tea.h"

namespace qx::ui::components::table {
class Model;
}

namespace qx::ui::components::tabber {

class Focusable {
 public:
  virtual ~Focusable() = default;
  virtual void Blur() = 0;
  virtual void Focus() = 0;
  virtual bool Focused() const = 0;
  virtual platform::tui::Cmd Update(const platform::tui::Msg& msg) = 0;
};

// A table as a part of a ring; the screen keeps the same table.
std::shared_ptr<Focusable> FromTable(std::shared_ptr<table::Model> t);

class Tabber {
 public:
  int Current() const { return current_; }
  platform::tui::Cmd TabForward();
  platform::tui::Cmd TabBackward();
  platform::tui::Cmd Update(const platform::tui::Msg& msg);

 private:
  friend std::shared_ptr<Tabber> NewTabber(std::vector<std::shared_ptr<Focusable>> elements);
  void Tab(int step);

  int current_ = 0;
  std::vector<std::shared_ptr<Focusable>> elements_;
};

// Focuses part 0 and blurs the others.
std::shared_ptr<Tabber> NewTabber(std::vector<std::shared_ptr<Focusable>> elements);

}  // namespace qx::ui::components::tabber
