#pragma once
// Key bindings with help text, and the help view that lists them.
// Plain values; used on the event loop only.
#include <string>
#include <vector>

#include "platform/tui/style.h"
#include "platform/tui/tea.h"

namespace platform::tui {

// A set of key names (KeyMsg text forms) that trigger one action, with its help entry.
struct KeyBinding {
  std::vector<std::string> keys;
  std::string help_key;   // as shown: "↑/k"
  std::string help_text;  // "up"
  bool enabled = true;

  bool Matches(const KeyMsg& key) const;
};

// The short (one line) and full (columns of groups) listing of bindings. Disabled
// bindings are left out.
struct KeyHelp {
  Style key_style = Style().Foreground("7");
  Style text_style = Style().Foreground("8");
  Style separator_style = Style().Foreground("8");
  std::string short_separator = " • ";
  std::string full_separator = "    ";
  std::string ellipsis = "…";
  int width = 0;  // cells; 0 = no limit (the short view ends in the ellipsis when cut)

  std::string ShortHelpView(const std::vector<KeyBinding>& bindings) const;
  std::string FullHelpView(const std::vector<std::vector<KeyBinding>>& groups) const;
};

}  // namespace platform::tui
