// The picker for reading: browses from the working directory and hands the chosen existing
// file to the screen below.
#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/filepicker.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;
namespace tui = platform::tui;
using tui::Cmd;
using tui::Msg;

// Turns keys into moves or a delivery and leaves the rest to the table. What can be entered
// depends on Entry::Directory alone, which is false for links, so a link to a directory is
// delivered like a file.
class filePickerForReadingScreen final : public filepicker::Picker {
 public:
  using Picker::Picker;

  std::string Title() override { return "Read A File"; }

  Cmd Update(const Msg& msg) override {
    if (tui::As<tui::WindowSizeMsg>(msg)) {
      Fit();
      table_->Update(msg);
      return {};
    }
    // The returned command carries a read error onward; it is empty when the directory could be
    // read.
    if (tui::As<events::ReloadMsg>(msg)) return Load();
    if (const auto* key = tui::As<tui::KeyMsg>(msg)) {
      // Handled before the selection is looked at, because leaving must also work where nothing is
      // selected, as in an empty or unreadable directory.
      if (key->key == "shift+left") return MoveOut();
      const filepicker::Entry* e = Selected();
      if (key->key == "shift+right" && e != nullptr && e->Directory) return MoveInto(*e);
      if (key->key == "enter" && e != nullptr) {
        if (e->Directory) return MoveInto(*e);
        // Joins with the name as listed, not as displayed: "/home/op" and "qx.hcl" give
        // "/home/op/qx.hcl". The tag goes back unchanged, so the receiver can match the pick to
        // its request.
        return Deliver(commands::PickFileForReadingMsg{filepicker::Join(path_, e->Name), tag_});
      }
    }
    // Cursor movement happens here, as do keys that found no use above, such as shift+right on a
    // plain file.
    table_->Update(msg);
    return {};
  }

  std::string View() override {
    return TableView(tui::JoinVertical(tui::kLeft, {window_.Header(*this), window_.Separator(), prompt_}));
  }

  help::Info HelpInfo() override {
    return {"Picking a File for Reading",
            "You are currently selecting a file to read.",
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
             {"enter", "select", "Use the selected file or open the selected directory."}}};
  }
};

}  // namespace

std::unique_ptr<Model> NewFilePickerForReadingScreen(Window& window, std::optional<std::string> pattern,
                                                     std::string prompt, std::string tag) {
  // The screen keeps a reference to `window`, which therefore has to outlive it.
  return std::make_unique<filePickerForReadingScreen>(window, pattern, std::move(prompt), std::move(tag));
}

}  // namespace qx::ui::screens
