// The screen around a form: header, separator and the form; "q" goes into the fields.
#include "internal/ui/components/form/form.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;

// Adapts a form to the window's screen interface by delegation: start-up, messages and the body go
// to the form, while the window supplies the two parts drawn above it. It keeps no state of its
// own, so what the user has typed lives in the form.
class FormScreen final : public Model, public Consumes, public help::Helpful {
 public:
  FormScreen(Window& w, std::shared_ptr<components::form::Form> form) : window_(w), form_(std::move(form)) {}
  platform::tui::Cmd Init() override { return form_->Init(); }
  std::string Title() override { return form_->Summary; }
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override { return form_->Update(msg); }
  std::string View() override {
    return platform::tui::JoinVertical(platform::tui::kLeft,
                                       {window_.Header(*this), window_.Separator(), form_->View()});
  }
  // Claimed so that names and URLs containing this letter can be typed; the help accordingly lists
  // the Ctrl+C quit command.
  bool ConsumesKey(std::string_view key) override { return key == "q"; }
  help::Info HelpInfo() override {
    // Fixed text, shown even for forms without enumerated fields; if the form's key handling
    // changes, change these rows too.
    return {form_->Summary,
            form_->Description,
            {help::CommandBack,
             help::CommandQuitCtrlC,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"↓/tab", "next field", "Move cursor to the next field."},
             {"↑/shift+tab", "previous field", "Move cursor to the previous field."},
             {"", "", ""},
             {"enter", "next field/save", "If [ Save ] is highlighted, save the update."},
             {"←,→", "change enum", "For enumerated settings, choose the previous/next value."}}};
  }

 private:
  // Not owned: the window must outlive this screen.
  Window& window_;
  std::shared_ptr<components::form::Form> form_;
};

}  // namespace

// The form must not be null, as the screen dereferences it unchecked.
std::unique_ptr<Model> NewFormScreen(Window& window, std::shared_ptr<components::form::Form> form) {
  return std::make_unique<FormScreen>(window, std::move(form));
}

}  // namespace qx::ui::screens
