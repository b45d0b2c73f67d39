#pragma once
// The parts the two file pickers share: the directory listing, the table of its entries and
// the keys that move between directories. Event loop only.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/screens.h"
#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace re2 {
class RE2;
}
namespace qx::ui::components::table {
class Model;
}

namespace qx::ui::screens::filepicker {

struct Entry {
  std::string Name;
  bool Directory = false;
  std::string Mode;  // "drwxr-xr-x"
  int64_t Size = 0;
};

// The mode letters and permissions of an lstat mode.
std::string ModeString(mode_t mode);
// The lexically shortest path naming the same file ("" becomes ".").
std::string Clean(std::string_view path);
// `dir` and `name` joined and cleaned.
std::string Join(std::string_view dir, std::string_view name);
// All but the last element, cleaned; the root stays the root.
std::string Dir(std::string_view path);

// The entries of `dir` in name order without following links: hidden names left out,
// directories always listed, other entries when `pattern` is none or matches somewhere in
// the name. Entries that vanish while listed are left out.
platform::Result<std::vector<Entry>> List(const std::string& dir, const re2::RE2* pattern);

class Picker : public Model, public components::help::Helpful {
 public:
  Picker(Window& window, const std::optional<std::string>& pattern, std::string prompt, std::string tag);
  ~Picker() override;

  platform::tui::Cmd Init() override;

 protected:
  // Reads the directory at path_ into the entries and the table; the read error as a command.
  platform::tui::Cmd Load();
  const Entry* Selected() const;
  platform::tui::Cmd MoveOut();
  platform::tui::Cmd MoveInto(const Entry& entry);
  void Fit();
  // The table under `top`, filling the window's height.
  std::string TableView(std::string_view top);
  // Closes the picker and then yields `result` to the screen below.
  platform::tui::Cmd Deliver(platform::tui::Msg result);

  Window& window_;
  std::unique_ptr<re2::RE2> pattern_;
  std::string prompt_;
  std::string tag_;
  std::string path_;
  std::shared_ptr<components::table::Model> table_;
  std::vector<Entry> entries_;
  bool read_failed_ = false;
};

}  // namespace qx::ui::screens::filepicker
