#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;

// Stands at the bottom of the stack until the main overview takes its place.
class mainScreen final : public Model, public help::Helpful {
 public:
  explicit mainScreen(Window& w) : window_(w) {}
  platform::tui::Cmd Init() override { return {}; }
  std::string Title() override { return "QX"; }
  platform::tui::Cmd Update(const platform::tui::Msg&) override { return {}; }
  std::string View() override {
    return platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator()});
  }
  help::Info HelpInfo() override {
    return {"QX", "The main overview.", {help::CommandHelp, help::CommandQuit, help::CommandCompact}};
  }

 private:
  Window& window_;
};

}  // namespace

std::unique_ptr<Model> NewMainScreen(Window& window) { return std::make_unique<mainScreen>(window); }

}  // namespace qx::ui::screens
