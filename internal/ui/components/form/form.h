#pragma once
// The editing component: labelled one-line inputs above a "[ Save ]" button. Adds locked
// fields (never focused), computed fields (a Provider recomputes a locked field from the
// inputs on every message), enumerated fields (left/right/space choose a value) and
// focus movement that wraps and skips locked fields. What saving does is the Submit
// operation of the screen that builds the form. Event loop only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/tui/tea.h"
#include "platform/tui/textinput.h"

namespace qx::ui::components::form {

struct Field {
  std::string Title;        // the label left of the input
  std::string Label;        // machine name for the submit handler; never shown
  std::string Initial;      // the starting value
  std::string Placeholder;  // its length in bytes is the input's visible width
  bool Locked = false;
  std::vector<std::string> Enum;  // non-empty: the only values, chosen with left/right/space
  // For a locked field: its value, computed from all inputs.
  std::function<std::string(const std::vector<platform::tui::TextInput>&)> Provider;
};

class Form;
// Runs when the button is activated: a command (or none), or an error that the window
// shows while the form keeps its values.
using SubmitFunc = std::function<platform::Result<platform::tui::Cmd>(Form&)>;

class Form {
 public:
  std::string Summary;
  std::string Description;
  std::vector<Field> Fields;
  SubmitFunc Submit;

  platform::tui::Cmd Init();  // starts the cursor blinking
  platform::tui::Cmd Update(const platform::tui::Msg& msg);
  std::string View() const;
  // The text of the input at pos; the empty text past the end.
  std::string FieldValue(int pos) const;

  int FocusIndex() const { return focusIndex; }

 private:
  friend std::shared_ptr<Form> NewForm(std::string, std::string, std::vector<Field>, SubmitFunc);

  void prepare();
  std::vector<platform::tui::Cmd> step(std::string_view key);
  platform::tui::Cmd ChooseEnum(const platform::tui::Msg& msg);

  std::vector<platform::tui::TextInput> inputs;
  int focusIndex = 0;  // 0 .. count-1 a field, count the button
};

std::shared_ptr<Form> NewForm(std::string summary, std::string description, std::vector<Field> fields,
                              SubmitFunc submit);

}  // namespace qx::ui::components::form
