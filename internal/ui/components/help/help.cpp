/*
 * Renders a screen's help entries in two forms: String lays them out as an aligned panel, and Help
 * joins them into short hint lines for the header. Both walk the same list and treat an entry with
 * an empty Key as a separator. Default supplies fixed text instead.
 */
#include "internal/ui/components/help/help.h"

#include <algorithm>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::help {

namespace style = components::style;

std::string String(const Info& info) {
  std::string out = style::HelpTitle().Render("Help for " + info.Summary);
  out += "\n\n" + info.Description + "\n\n";
  if (!info.Commands.empty()) {
    // Columns are at least 5 cells wide and are measured in cells, not bytes, because keys such as
    // "↓/j" hold multi-byte characters.
    int key_width = 5, name_width = 5;
    for (const auto& c : info.Commands) {
      key_width = std::max(key_width, platform::tui::Width(c.Key));
      name_width = std::max(name_width, platform::tui::Width(c.Name));
    }
    out += "Things you can do:\n\n";
    for (const auto& c : info.Commands) {
      if (c.Key.empty()) continue;
      out += style::KeyHelpKey().Width(key_width).Align(platform::tui::kRight).Render(c.Key);
      out += " " + style::Regular().Width(name_width).Render(c.Name);
      out += " " + c.Description + "\n";
    }
    out += "\n";
  }
  out += "Press " + style::KeyHelpKey().Render("esc") + " to close this panel.";
  return style::Regular().Padding(0, 1).Render(out);
}

std::vector<std::string> Help(const Info& info) {
  // Starts with one empty group, so there is one more group than there are breaks: a leading break
  // leaves an empty first line, and an empty list still gives one line.
  std::vector<std::string> groups(1);
  for (const auto& c : info.Commands) {
    if (c.Key.empty()) {
      groups.emplace_back();
    } else {
      groups.back() += style::KeyInfo(c.Key, c.Name);
    }
  }
  return groups;
}

std::string Default() {
  return "I'd give you advice, but you wouldn't listen. No one ever does.\n\n"
         "There's no specific help available for this screen, but you might like this list of "
         "colors.\n\n" +
         style::ColorList() + "\n" + style::KeyInfo("esc", "closes this view");
}

}  // namespace qx::ui::components::help
