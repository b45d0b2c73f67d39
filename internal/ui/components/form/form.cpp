/*
 * Runs a form of one-line inputs with a save button below them. NewForm builds one input per
 * field, so Fields and inputs share their indexes and Fields must keep its length afterwards.
 * Update gives navigation keys to step, which moves focusIndex, and hands other messages to the
 * focused input or to ChooseEnum before it recomputes the locked fields. An index equal to the
 * field count means the button, where enter calls Submit.
 */
#include "internal/ui/components/form/form.h"

#include <algorithm>

#include "internal/ui/commands/commands.h"
#include "internal/ui/components/style/style.h"

namespace qx::ui::components::form {
namespace {

using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;
using platform::tui::TextInput;

constexpr int kCharLimit = 256;

void SetLook(TextInput& in, bool focused) {
  in.prompt_style = focused ? style::FocusedStyle() : style::BlurredStyle();
  in.text_style = in.prompt_style;
}

}  // namespace

std::shared_ptr<Form> NewForm(std::string summary, std::string description, std::vector<Field> fields,
                              SubmitFunc submit) {
  auto f = std::make_shared<Form>();
  f->Summary = std::move(summary);
  f->Description = std::move(description);
  f->Fields = std::move(fields);
  f->Submit = std::move(submit);
  f->prepare();
  // An empty key counts as a move down, so a locked first field passes the focus on at once:
  // locked, open, open starts at 1, and two locked fields start at 2, the button.
  if (!f->Fields.empty() && f->Fields.front().Locked) f->step("");
  return f;
}

void Form::prepare() {
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& field = Fields[i];
    TextInput in;
    in.prompt = "";
    in.cursor_style = style::CursorStyle();
    in.char_limit = kCharLimit;
    in.placeholder = field.Placeholder;
    in.width = static_cast<int>(field.Placeholder.size());
    SetLook(in, i == 0);
    if (i == 0) in.Focus();
    in.SetValue(field.Initial);
    in.CursorEnd();
    inputs.push_back(std::move(in));
  }
}

// Moves over count + 1 stops, the last being the button. The button is never locked, so the loop
// ends even when all fields are.
std::vector<Cmd> Form::step(std::string_view key) {
  const int dir = key == "up" || key == "shift+tab" ? -1 : 1;
  const int count = static_cast<int>(Fields.size());
  for (;;) {
    focusIndex += dir;
    if (focusIndex > count) focusIndex = 0;
    if (focusIndex < 0) focusIndex = count;
    if (focusIndex == count || !Fields[static_cast<size_t>(focusIndex)].Locked) break;
  }
  std::vector<Cmd> cmds(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool focused = static_cast<int>(i) == focusIndex;
    if (focused) {
      cmds[i] = inputs[i].Focus();
    } else {
      inputs[i].Blur();
    }
    SetLook(inputs[i], focused);
  }
  return cmds;
}

Cmd Form::Init() { return platform::tui::Blink; }

// Needs a non-empty Enum, which Update checks: without values the wrapping loops below would not
// end. A current text outside the list counts as index -1, so among three values right picks index
// 0, while left goes to -2 and wraps to 1.
Cmd Form::ChooseEnum(const Msg& msg) {
  const auto* key = platform::tui::As<KeyMsg>(msg);
  if (key == nullptr) return {};
  const auto& values = Fields[static_cast<size_t>(focusIndex)].Enum;
  TextInput& in = inputs[static_cast<size_t>(focusIndex)];
  auto it = std::find(values.begin(), values.end(), in.Value());
  int index = it == values.end() ? -1 : static_cast<int>(it - values.begin());
  if (key->key == "left") {
    --index;
  } else if (key->key == "right" || key->key == " ") {
    ++index;
  } else {
    return {};  // an enumerated field cannot be typed into
  }
  const int count = static_cast<int>(values.size());
  while (index < 0) index += count;
  while (index >= count) index -= count;
  in.SetValue(values[static_cast<size_t>(index)]);
  in.CursorEnd();
  return {};
}

Cmd Form::Update(const Msg& msg) {
  if (const auto* key = platform::tui::As<KeyMsg>(msg)) {
    const std::string& k = key->key;
    if (k == "up" || k == "tab" || k == "down" || k == "enter" || k == "shift+tab") {
      if (k == "enter" && focusIndex == static_cast<int>(inputs.size())) {
        auto submitted = Submit(*this);
        // A refusal travels on as a message; focus and inputs stay as they were.
        if (!submitted) return commands::Error(submitted.error());
        return *submitted;
      }
      return platform::tui::Batch(step(k));
    }
  }
  Cmd cmd;
  if (focusIndex < static_cast<int>(inputs.size())) {
    if (Fields[static_cast<size_t>(focusIndex)].Enum.empty()) {
      cmd = inputs[static_cast<size_t>(focusIndex)].Update(msg);
    } else {
      cmd = ChooseEnum(msg);
    }
  }
  // Runs in field order after the input has changed, so a Provider sees the new text and the
  // results of computed fields before it. Navigation keys have returned above and recompute
  // nothing.
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].Locked && Fields[i].Provider) {
      inputs[i].SetValue(Fields[i].Provider(inputs));
      inputs[i].CursorEnd();
    }
  }
  return platform::tui::Batch({cmd});
}

std::string Form::View() const {
  size_t longest = 10;
  for (const auto& f : Fields) longest = std::max(longest, f.Title.size());
  const auto title = style::Regular().Width(static_cast<int>(longest)).Align(platform::tui::kRight);
  std::string out = "\n";
  for (size_t i = 0; i < Fields.size(); ++i) {
    out += title.Render(Fields[i].Title) + ": " + inputs[i].View() + "\n";
  }
  bool on_button = focusIndex == static_cast<int>(Fields.size());
  // The empty title indents the button by the width of the title column, which is at least 10.
  out += "\n" + title.Render("") + (on_button ? style::FocusedSaveButton() : style::BlurredSaveButton()) + "\n";
  return out;
}

std::string Form::FieldValue(int pos) const {
  if (pos < 0 || pos >= static_cast<int>(inputs.size())) return {};
  return inputs[static_cast<size_t>(pos)].Value();
}

}  // namespace qx::ui::components::form
