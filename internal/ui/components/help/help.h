#pragma once
// Help of the screens: the entries a screen lists, the text of its help panel and the
// key-hint lines of the window header. Values only; any thread.
#include <string>
#include <vector>

namespace qx::ui::components::help {

// One help entry. An empty Key is a group break: it starts a new line of key hints and
// is skipped in help panels.
struct Command {
  std::string Key;          // as shown: "q/ctrl+c"
  std::string Name;         // short label for key hints
  std::string Description;  // sentence for help panels
};

// The help of one screen.
struct Info {
  std::string Summary;
  std::string Description;
  std::vector<Command> Commands;
};

class Helpful {
 public:
  virtual ~Helpful() = default;
  virtual Info HelpInfo() = 0;
};

inline const Command CommandBack{"esc", "back", "Go back to the previous screen."};
inline const Command CommandQuit{"q/ctrl+c", "quit", "Exit QX."};
inline const Command CommandQuitCtrlC{"ctrl+c", "quit", "Exit QX."};
inline const Command CommandHelp{"?", "help", "View help for the current screen."};
inline const Command CommandCompact{"ctrl+h", "compact", "Collapse/expand the QX application header."};
inline const Command CommandMoveDown{"↓/j", "down", "Move down in the list."};
inline const Command CommandMoveUp{"↑/k", "up", "Move up in the list."};
inline const Command CommandExpand{"enter", "expand", "Expand the selected item."};

// The full text of the help panel for info.
std::string String(const Info& info);
// The header's key-hint groups, one line each.
std::vector<std::string> Help(const Info& info);
// The panel text for a screen without help of its own.
std::string Default();

}  // namespace qx::ui::components::help
