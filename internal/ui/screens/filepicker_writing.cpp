// The picker for writing: browses from the working directory, takes a file name in a text
// field and hands the directory and the name to the screen below.
#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/filepicker.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"
#include "platform/tui/textinput.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;
namespace style = components::style;
namespace tui = platform::tui;
using tui::Cmd;
using tui::Msg;

constexpr int kNameLimit = 256;
// It also serves as the number of text fields: index 0 is the name field and 1 the button, so the
// focus cycles through kInputs + 1 = 2 stops.
constexpr int kInputs = 1;  // the "[ OK ]" button's focus index

// Adds a name field and a button to the shared browsing. Only enter on the button delivers;
// shift+right on a file just copies its name into the field. The field and the table both receive
// the keys not handled here, whichever of the two the user means.
class filePickerForWritingScreen final : public filepicker::Picker, public Consumes {
 public:
  filePickerForWritingScreen(Window& window, const std::optional<std::string>& pattern, std::string file_name,
                             std::string prompt, std::string tag)
      : Picker(window, pattern, std::move(prompt), std::move(tag)), inputs_(kInputs) {
    tui::TextInput& name = inputs_[0];
    // Set before the value, so that a preset name longer than the limit is cut as well.
    name.char_limit = kNameLimit;
    name.placeholder.clear();
    name.cursor_style = style::CursorStyle();
    name.SetValue(file_name);
    name.CursorEnd();
    (void)FocusField();
  }

  std::string Title() override { return "Write A File"; }

  // "q" is typed into the name field while it has the focus.
  bool ConsumesKey(std::string_view key) override { return focus_index_ == 0 && key == "q"; }

  Cmd Update(const Msg& msg) override {
    if (tui::As<tui::WindowSizeMsg>(msg)) {
      Fit();
      return Pass(msg);
    }
    // The constructor discards the command that focusing the field returns, so the cursor's
    // blinking is started here, alongside the directory read.
    if (tui::As<events::ReloadMsg>(msg)) return tui::Batch({Load(), tui::Blink});
    if (const auto* key = tui::As<tui::KeyMsg>(msg)) {
      const std::string& k = key->key;
      if (k == "tab" || k == "shift+tab") {
        // Adding kInputs is a step back modulo kInputs + 1: from the field, (0 + 1) % 2 = 1; from
        // the button, (1 + 1) % 2 = 0. The remainder never goes negative.
        focus_index_ = (focus_index_ + (k == "tab" ? 1 : kInputs)) % (kInputs + 1);
        if (focus_index_ == 0) return FocusField();
        BlurField();
        return {};
      }
      if (k == "enter" && focus_index_ == kInputs) {
        // Plain concatenation, not Join: the typed name is not cleaned, and at the root the path
        // begins with two slashes, as in "//out.hcl". path_ is used as it is, not in the form
        // shown in the prompt.
        return Deliver(commands::PickFileForWritingMsg{path_ + "/" + inputs_[0].Value(), tag_});
      }
      if (k == "shift+left") return MoveOut();
      if (k == "shift+right") {
        // In an empty directory there is no selection, and the key goes on to the table and the
        // field.
        if (const filepicker::Entry* e = Selected()) {
          if (e->Directory) return MoveInto(*e);
          // Replaces whatever was typed. Control characters are removed here, so for such a file
          // the field holds a different name from the one on disk.
          inputs_[0].SetValue(tui::StripControl(e->Name));
          inputs_[0].CursorEnd();
          return {};
        }
      }
    }
    return Pass(msg);
  }

  std::string View() override {
    // Rebuilt at each drawing because path_ changes with every move; the stripped form is for
    // display only.
    inputs_[0].prompt = "> " + tui::StripControl(path_) + "/";
    const std::string button = focus_index_ == kInputs ? style::FocusedOKButton() : style::BlurredOKButton();
    const std::string top = window_.Header(*this) + "\n" + window_.Separator() + "\n" + prompt_ + "\n\n" +
                            inputs_[0].View() + "\n\n" + button;
    // TableView counts the line breaks in `top`, so lines added above shorten the table and the
    // view keeps its height.
    return TableView(top);
  }

  help::Info HelpInfo() override {
    return {"Picking a File for Writing",
            "You are currently specifying a file to be written.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp,
             {"shift+←", "move out", "Move up out of the current directory."},
             {"shift+→", "move in", "Move into the selected directory."},
             {"", "", ""},
             {"tab", "next field", "Move cursor to the next field."},
             {"←", "cursor left", "Move the cursor left."},
             {"→", "cursor right", "Move the cursor right."},
             {"", "", ""},
             {"enter", "select", "If [ OK ] is highlighted, write to the specified filename."}}};
  }

 private:
  // The table first, then the name field, whose command is returned.
  Cmd Pass(const Msg& msg) {
    // While the field has the focus, a key like "j" thus moves the cursor in the table and is
    // typed too.
    table_->Update(msg);
    return inputs_[0].Update(msg);
  }

  Cmd FocusField() {
    // The styles show where the focus is and have to change together with it; BlurField resets
    // them.
    inputs_[0].prompt_style = style::FocusedStyle();
    inputs_[0].text_style = style::FocusedStyle();
    return inputs_[0].Focus();
  }

  void BlurField() {
    inputs_[0].Blur();
    inputs_[0].prompt_style = tui::Style();
    inputs_[0].text_style = tui::Style();
  }

  // 0 is the name field and kInputs the button. ConsumesKey reads it too, so "q" counts as text
  // only while this is 0.
  int focus_index_ = 0;
  std::vector<tui::TextInput> inputs_;
};

}  // namespace

std::unique_ptr<Model> NewFilePickerForWritingScreen(Window& window, std::optional<std::string> pattern,
                                                     std::string file_name, std::string prompt, std::string tag) {
  return std::make_unique<filePickerForWritingScreen>(window, pattern, std::move(file_name), std::move(prompt),
                                                      std::move(tag));
}

}  // namespace qx::ui::screens
