// The build information screens: a root table of the build facts, the dependency and
// setting lists under it, and one detail screen per value, dependency or setting.
#include "internal/ui/screens/buildinfo.h"

#include <algorithm>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"
#include "qx/build_info.h"

namespace qx::ui::screens {

namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace tui = platform::tui;
using tui::As;
using tui::Cmd;
using tui::Msg;

namespace {

// Clang is tested first because it defines __GNUC__ as well, so the other order would report a
// clang build as g++. The name and the compiler's version macro are adjacent string literals,
// joined while compiling. Any other compiler yields an empty string.
std::string Toolchain() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "";
#endif
}

// "name version" as the build records each linked library; a name alone has no version.
BuildModule ParseDependency(std::string_view entry) {
  // Splitting at the last space lets the name itself hold spaces: "my lib 1.2" gives "my lib" and
  // "1.2". The checksum stays empty because an entry carries none.
  const auto space = entry.rfind(' ');
  if (space == std::string_view::npos) return {std::string(entry), "", ""};
  return {std::string(entry.substr(0, space)), std::string(entry.substr(space + 1)), ""};
}

// Counts breaks, not lines: a header of three lines without a trailing newline gives 2.
// BuildList::View subtracts one more for that reason.
int LineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

const std::vector<help::Command> kListCommands = {help::CommandBack,    help::CommandQuit,  help::CommandHelp,
                                                  help::CommandCompact, {"", "", ""},       help::CommandMoveDown,
                                                  help::CommandMoveUp,  help::CommandExpand};
// Leaves out the moving and expanding commands of the list screens, since BuildDetail has no
// cursor and its Update ignores every message.
const std::vector<help::Command> kDetailCommands = {help::CommandBack, help::CommandQuit, help::CommandHelp,
                                                    help::CommandCompact};

// A read-only screen of label-and-value properties.
class BuildDetail : public Model, public help::Helpful {
 public:
  struct Property {
    std::string label;
    std::string value;
  };
  // The window is kept by reference and must outlive the screen. Title, help and properties are
  // owned copies, so a detail screen does not depend on the BuildInfo it was made from.
  BuildDetail(Window& w, std::string title, help::Info info, std::vector<Property> properties)
      : window_(w), title_(std::move(title)), info_(std::move(info)), properties_(std::move(properties)) {}

  Cmd Init() override { return {}; }
  std::string Title() override { return title_; }
  Cmd Update(const Msg&) override { return {}; }
  std::string View() override {
    std::vector<std::string> parts = {window_.Header(*this), window_.Separator()};
    // Each property adds three parts: a blank line, the label and the value. A dependency's three
    // properties therefore give 2 + 9 = 11 parts. An empty value still takes its place, so the
    // label stays visible.
    for (const auto& p : properties_) {
      parts.push_back("");
      parts.push_back(style::PropertyName().Render(p.label));
      // Values come from build strings and could hold control characters that would upset the
      // terminal. Labels are literals in this file and need no stripping.
      parts.push_back(style::PropertyValue().Render(tui::StripControl(p.value)));
    }
    return tui::JoinVertical(tui::kLeft, parts);
  }
  help::Info HelpInfo() override { return info_; }

 private:
  Window& window_;
  std::string title_;
  help::Info info_;
  std::vector<Property> properties_;
};

// Distinct kinds for the window's render label.
class buildDependencyScreen final : public BuildDetail {
  using BuildDetail::BuildDetail;
};
class buildSettingScreen final : public BuildDetail {
  using BuildDetail::BuildDetail;
};
class buildInfoValueScreen final : public BuildDetail {
  using BuildDetail::BuildDetail;
};

// "github.com/example/sqlite" gives "sqlite", and "zlib", having no slash, is returned whole. A
// path ending in a slash gives an empty string.
std::string LastPathElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<Model> NewBuildDependencyScreen(Window& w, const BuildModule& dep) {
  return std::make_unique<buildDependencyScreen>(
      w, LastPathElement(dep.path),
      help::Info{"Build Dependency", "You are currently viewing a build dependency of this QX.", kDetailCommands},
      std::vector<BuildDetail::Property>{
          {"Module Path", dep.path}, {"Module Version", dep.version}, {"Module Checksum", dep.sum}});
}

std::unique_ptr<Model> NewBuildSettingScreen(Window& w, const BuildSetting& setting) {
  return std::make_unique<buildSettingScreen>(
      w, setting.key,
      help::Info{"Build Setting Value", "You are currently viewing a build setting value for this QX.",
                 kDetailCommands},
      std::vector<BuildDetail::Property>{{"Build Setting Name", setting.key}, {"Build Setting Value", setting.value}});
}

// The name serves both as title and as a property, so it is copied each time: the arguments are
// evaluated in no fixed order, and a move in one could empty the string before another reads it.
std::unique_ptr<Model> NewBuildInfoValueScreen(Window& w, std::string name, std::string value) {
  return std::make_unique<buildInfoValueScreen>(
      w, name,
      help::Info{"Build Info Value", "You are currently viewing a build info value for this QX.", kDetailCommands},
      std::vector<BuildDetail::Property>{{"Build Info Name", name}, {"Build Info Value", value}});
}

// A table of the build information; "enter" opens the row under the cursor.
class BuildList : public Model, public help::Helpful {
 public:
  // The table starts without rows. Rows() is pure virtual and can't be called from this
  // constructor, because the derived part does not exist yet; filling waits for the reload.
  BuildList(Window& w, std::shared_ptr<const BuildInfo> info, std::string first, std::string second)
      : window_(w),
        info_(std::move(info)),
        table_(table::New({table::WithColumns({{std::move(first), 0, tui::kLeft}, {std::move(second), 0, tui::kLeft}}),
                           table::WithFocused(true), table::WithStyles(style::DefaultTableStyles())})) {}

  // Asks for the reload on which Update fills the table through Rebuild.
  Cmd Init() override { return commands::Reload; }
  Cmd Update(const Msg& msg) override {
    if (As<events::ReloadMsg>(msg)) {
      Rebuild();
      return {};
    }
    // The cursor is checked against the rows the table holds now. In an empty list no index
    // passes, so nothing opens and the key goes on to the table like any other.
    if (const auto* key = As<tui::KeyMsg>(msg); key != nullptr && key->key == "enter") {
      const int c = table_->Cursor();
      if (c >= 0 && c < static_cast<int>(table_->Rows().size())) return window_.Push(Open(c));
    }
    // There is no return here: the table's own Update must see the size message too.
    if (const auto* size = As<tui::WindowSizeMsg>(msg)) table_->Align(size->width);
    return table_->Update(msg).second;
  }
  std::string View() override {
    const std::string header = window_.Header(*this);
    // The table gets the lines the header leaves over. With a window height of 40 and a header of
    // three lines (two breaks), that is 40 - 2 - 1 = 37. It is worked out at each drawing, so a
    // header that grows or shrinks is followed.
    table_->SetHeight(window_.Height - LineBreaks(header) - 1);
    return tui::JoinVertical(tui::kLeft, {header, table_->View()});
  }

 protected:
  // The position of a row in this result is the number Open receives, so an override of one must
  // keep the same order as the other.
  virtual std::vector<table::Row> Rows() const = 0;
  virtual std::unique_ptr<Model> Open(int row) = 0;

  Window& window_;
  // Shared with the lists opened from the root screen, so all of them read the same facts, and
  // those stay alive as long as one screen holds them. Must not be null: Rows() dereferences it
  // without a check.
  std::shared_ptr<const BuildInfo> info_;

 private:
  // Replaces all rows and then brings cursor, viewport and column alignment into line with them.
  // Control characters are removed from the table's copies only; the BuildInfo keeps the original
  // text.
  void Rebuild() {
    auto rows = Rows();
    for (auto& row : rows) {
      for (auto& cell : row) cell = tui::StripControl(cell);
    }
    // Counted before the move below, after which `rows` can no longer be relied on.
    const int n = static_cast<int>(rows.size());
    table_->SetRows(std::move(rows));
    // Keeps the cursor on a row when the list has become shorter: with cursor 4 and two rows left
    // it goes to 1. This has to follow SetRows, so that the new rows are the ones it is placed in.
    if (table_->Cursor() >= n) table_->SetCursor(n - 1);
    table_->UpdateViewport();
    table_->Align(window_.Width);
  }

  std::shared_ptr<table::Model> table_;
};

class buildDependenciesScreen final : public BuildList {
 public:
  buildDependenciesScreen(Window& w, std::shared_ptr<const BuildInfo> info)
      : BuildList(w, std::move(info), "Build Dependency", "Version") {}
  std::string Title() override { return "Dependencies"; }
  help::Info HelpInfo() override {
    return {"Build Dependencies", "You are currently viewing the build dependencies of this QX.", kListCommands};
  }

 private:
  std::vector<table::Row> Rows() const override {
    std::vector<table::Row> rows;
    for (const auto& d : info_->deps) rows.push_back({d.path, d.version});
    return rows;
  }
  // The row number indexes deps directly because Rows() lists them unfiltered and in the same
  // order. Sorting or filtering there would open the wrong dependency.
  std::unique_ptr<Model> Open(int row) override { return NewBuildDependencyScreen(window_, info_->deps.at(row)); }
};

class buildSettingsScreen final : public BuildList {
 public:
  buildSettingsScreen(Window& w, std::shared_ptr<const BuildInfo> info)
      : BuildList(w, std::move(info), "Build Settings", "") {}
  std::string Title() override { return "Settings"; }
  help::Info HelpInfo() override {
    return {"Build Settings", "You are currently viewing the build settings of this QX.", kListCommands};
  }

 private:
  std::vector<table::Row> Rows() const override {
    std::vector<table::Row> rows;
    for (const auto& s : info_->settings) rows.push_back({s.key, s.value});
    return rows;
  }
  std::unique_ptr<Model> Open(int row) override { return NewBuildSettingScreen(window_, info_->settings.at(row)); }
};

class buildInfoScreen final : public BuildList {
 public:
  buildInfoScreen(Window& w, std::shared_ptr<const BuildInfo> info)
      : BuildList(w, std::move(info), "Build Info", "Value") {}
  std::string Title() override { return "Build"; }
  help::Info HelpInfo() override {
    return {"Build Info", "You are currently viewing the build configuration for this QX.", kListCommands};
  }

 private:
  // Open picks the two lists by position, so "Dependencies" must stay at index 4 and "Settings" at
  // 5. A row added before them means changing those numbers too.
  std::vector<table::Row> Rows() const override {
    return {{kToolchainLabel, info_->toolchain_version},
            {"Path", info_->path},
            {"Main Path", info_->main.path},
            {"Main Version", info_->main.version},
            {"Dependencies", platform::Sprintf("%d (expand to view)", info_->deps.size())},
            {"Settings", platform::Sprintf("%d (expand to view)", info_->settings.size())}};
  }
  // Rows 4 and 5 open lists over the same BuildInfo; the others open a value screen with the row's
  // own two cells, so row 3 shows "Main Version" and its value. The cells are built anew from the
  // BuildInfo, not taken from the table, and the value is stripped when BuildDetail draws it.
  std::unique_ptr<Model> Open(int row) override {
    if (row == 4) return NewBuildDependenciesScreen(window_, info_);
    if (row == 5) return NewBuildSettingsScreen(window_, info_);
    const auto rows = Rows();
    return NewBuildInfoValueScreen(window_, rows.at(row).at(0), rows.at(row).at(1));
  }
};

}  // namespace

std::shared_ptr<const BuildInfo> ReadBuildInfo() {
  auto info = std::make_shared<BuildInfo>();
  info->toolchain_version = Toolchain();
  // Must be set before main.path, which is cut from it: "qx/cmd/qx-proxy" gives "qx". Without a
  // slash, find returns npos and the whole path is taken.
  info->path = std::string(build_info::kPath);
  // The main module is the first element of the main package's path.
  info->main.path = info->path.substr(0, info->path.find('/'));
  info->main.version = std::string(build_info::kMainVersion);
  for (std::string_view d : build_info::kDependencies) info->deps.push_back(ParseDependency(d));
  // Settings keep the order of the generated header, which is also the order of their rows on
  // screen.
  for (const auto& [key, value] : build_info::kSettings)
    info->settings.push_back({std::string(key), std::string(value)});
  return info;
}

// Takes the facts as an argument, so the screen can be shown over a BuildInfo made by hand as well
// as over the program's own.
std::unique_ptr<Model> NewBuildInfoScreenFor(Window& window, std::shared_ptr<const BuildInfo> info) {
  return std::make_unique<buildInfoScreen>(window, std::move(info));
}

std::unique_ptr<Model> NewBuildDependenciesScreen(Window& window, std::shared_ptr<const BuildInfo> info) {
  return std::make_unique<buildDependenciesScreen>(window, std::move(info));
}

std::unique_ptr<Model> NewBuildSettingsScreen(Window& window, std::shared_ptr<const BuildInfo> info) {
  return std::make_unique<buildSettingsScreen>(window, std::move(info));
}

std::unique_ptr<Model> NewBuildInfoScreen(Window& window) { return NewBuildInfoScreenFor(window, ReadBuildInfo()); }

}  // namespace qx::ui::screens
