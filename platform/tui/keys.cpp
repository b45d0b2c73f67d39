/*
 * Matches key presses against bindings and renders the enabled ones as help, either on one line
 * limited to a width or as side-by-side columns, one per group.
 */
#include "platform/tui/keys.h"

#include <algorithm>

#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace platform::tui {

bool KeyBinding::Matches(const KeyMsg& key) const {
  return enabled && std::find(keys.begin(), keys.end(), key.key) != keys.end();
}

std::string KeyHelp::ShortHelpView(const std::vector<KeyBinding>& bindings) const {
  std::string out;
  int used = 0;
  for (const auto& b : bindings) {
    if (!b.enabled) continue;
    std::string item = out.empty() ? "" : separator_style.Render(short_separator);
    item += key_style.Inline().Render(b.help_key) + " " + text_style.Inline().Render(b.help_text);
    int w = Width(item);
    // The item's width includes its leading separator. A width of 0 or less means no limit. The
    // first item that does not fit ends the line, so earlier bindings take priority, and the
    // ellipsis is added only if it fits too.
    if (width > 0 && used + w > width) {
      if (used + 1 + Width(ellipsis) <= width) out += " " + separator_style.Render(ellipsis);
      break;
    }
    out += item;
    used += w;
  }
  return out;
}

std::string KeyHelp::FullHelpView(const std::vector<std::vector<KeyBinding>>& groups) const {
  std::vector<std::string> columns;
  for (const auto& group : groups) {
    std::string keys, texts;
    bool any = false;
    for (const auto& b : group) {
      if (!b.enabled) continue;
      if (any) {
        keys += '\n';
        texts += '\n';
      }
      keys += key_style.Inline().Render(b.help_key);
      texts += text_style.Inline().Render(b.help_text);
      any = true;
    }
    // A group with nothing enabled adds neither a column nor a separator.
    if (!any) continue;
    if (!columns.empty()) columns.push_back(separator_style.Render(full_separator));
    columns.push_back(JoinHorizontal(kTop, {keys, " ", texts}));
  }
  return JoinHorizontal(kTop, columns);
}

}  // namespace platform::tui
