// The text page screen: one Markdown page of the manual in a scrolling view; each child
// page opens with its own key as a new text screen.
#include <cstdio>
#include <optional>

#include "internal/ui/components/help/help.h"
#include "internal/ui/components/pages/pages.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"
#include "platform/tui/viewport.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;
namespace pages = components::pages;
namespace style = components::style;
namespace tui = platform::tui;
using tui::Cmd;
using tui::Msg;

// The viewport's width, whatever the window's: the terminal cuts the lines at its edge.
constexpr int largeWidth = 1024;

// Counts breaks, not lines: a block of three lines without a final break gives 2.
int LineBreaks(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Appends one glyph per cell because "─" takes several bytes in UTF-8 and cannot fill a string as
// a single char. A width of zero or less gives an empty rule.
std::string Rule(int width) {
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  return rule;
}

// Stays in its initial state until the first size message, which creates the viewport and renders
// the page. After that, keys either open a child page or scroll.
class textScreen final : public Model, public help::Helpful {
 public:
  textScreen(Window& window, const pages::Page& page) : window_(window), page_(page) {}

  std::string Title() override { return page_.Title; }
  Cmd Init() override { return {}; }

  Cmd Update(const Msg& msg) override {
    if (const auto* size = tui::As<tui::WindowSizeMsg>(msg)) {
      // Provisional, as View sets the height again before it draws.
      const int height = size->height - LineBreaks(headerView()) - LineBreaks(footerView()) - 7;
      // Later sizes only adjust the existing viewport; a new one would lose the scroll position.
      if (!ready_) {
        viewport_ = tui::Viewport(largeWidth, height);
        ready_ = true;
      } else {
        viewport_.SetHeight(height);
      }
      // Rendered for the window's width, not the viewport's, so each resize wraps the text anew. A
      // page without a renderer is empty, and a failure becomes the page's text.
      auto text = page_.Render ? page_.Render(size->width) : platform::Result<std::string>(std::string());
      viewport_.SetContent(text ? *text : "rendering error " + text.error().message());
    } else if (const auto* key = tui::As<tui::KeyMsg>(msg)) {
      for (const auto& child : page_.Children) {
        // Group breaks have no page and an empty key; both are skipped before keys are compared. A
        // match returns early, so the viewport never sees a child's key.
        if (child.Page == nullptr || child.Command.Key.empty() || child.Command.Key != key->key) continue;
        return window_.Push(NewTextScreen(window_, *child.Page));
      }
    }
    return viewport_.Update(msg);
  }

  std::string View() override {
    const std::string header = window_.Header(*this);
    if (!ready_) return tui::JoinVertical(tui::kLeft, {header, "\n  Initializing..."});
    const std::string top = headerView(), bottom = footerView();
    // Each of the three blocks has one line more than its breaks, hence the 3. With 41 lines and
    // blocks of 5, 1 and 3 lines, 41 - 4 - 0 - 2 - 3 leaves 32, and 5 + 1 + 3 + 32 is 41 again.
    // Done on each draw because the header can change height.
    viewport_.SetHeight(window_.Height - LineBreaks(header) - LineBreaks(top) - LineBreaks(bottom) - 3);
    return tui::JoinVertical(tui::kLeft, {header, top, viewport_.View(), bottom});
  }

  help::Info HelpInfo() override {
    help::Info info{page_.Title,
                    "You are currently viewing " + page_.Description + ".",
                    {help::CommandBack, help::CommandQuit, help::CommandHelp, help::CommandCompact, {"", "", ""}}};
    if (!page_.Children.empty()) {
      for (const auto& child : page_.Children) info.Commands.push_back(child.Command);
      info.Commands.push_back({"", "", ""});
    }
    info.Commands.push_back({"↓/j", "down", "Move down in the text view."});
    info.Commands.push_back({"↑/k", "up", "Move up in the text view."});
    return info;
  }

 private:
  std::string headerView() const { return style::LineStyle().Render(Rule(viewport_.Width())); }

  std::string footerView() const {
    char percent[16];
    // Pads to three digits without decimals: 0 gives "  0%" and 0.456 gives " 46%", so the footer
    // keeps its width while scrolling.
    std::snprintf(percent, sizeof percent, "%3.f%%", viewport_.ScrollPercent() * 100);
    const std::string info = style::LittleStyle().Render(percent);
    const std::string line = style::LineStyle().Render(Rule(viewport_.Width() - tui::Width(info)));
    return tui::JoinHorizontal(tui::kCenter, {line, info});
  }

  Window& window_;
  // Held by reference, so the page must outlive the screen.
  const pages::Page& page_;
  bool ready_ = false;
  tui::Viewport viewport_;
};

}  // namespace

std::unique_ptr<Model> NewTextScreen(Window& window, const components::pages::Page& page) {
  return std::make_unique<textScreen>(window, page);
}

}  // namespace qx::ui::screens
