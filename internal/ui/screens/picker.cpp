// The Envoy version picker: the versions of the cached release index, each with its release
// notes; "enter" asks to download, verify and unpack the chosen version for the runner.
#include <algorithm>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/downloads.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace tui = platform::tui;
using tui::As;
using tui::Cmd;
using tui::Msg;

namespace {

// The prefix already ends in "v", so the bare version is appended: "1.32.0" gives a link ending in
// "/tag/v1.32.0".
constexpr std::string_view kReleaseNotes = "https://github.com/envoyproxy/envoy/releases/tag/v";

// The confirmed choice: download and install this version.
struct installEnvoyMsg {
  // Holds the version as the index gave it, not the text cleaned for display, since Update hands
  // it to FetchEnvoyVersion.
  std::string Version;
};

// The release index could not be read.
struct VersionsFailedMsg {
  platform::Error err;
};

// FetchEnvoyVersions, with its failure addressed to the picker first.
Cmd FetchVersions() {
  // The inner command runs when the returned one does. A platform::Error is repacked so that
  // Update can note the failure before raising it; other messages pass through unchanged.
  return [fetch = commands::FetchEnvoyVersions()]() -> Msg {
    Msg m = fetch();
    if (const auto* err = As<platform::Error>(m)) return VersionsFailedMsg{*err};
    return m;
  };
}

class proxyPickerScreen final : public Model, public help::Helpful {
 public:
  explicit proxyPickerScreen(Window& w)
      : window_(w),
        table_(table::New({table::WithColumns({{"Envoy Version", 0, tui::kLeft}, {"Release Notes", 0, tui::kLeft}}),
                           table::WithFocused(true), table::WithStyles(style::DefaultTableStyles())})) {
    table_->Align(window_.Width);
  }

  // Uncovering the picker after a failed fetch (the error screen closing) fetches nothing,
  // so the error does not come straight back and "esc" leaves.
  Cmd Init() override { return fetch_failed_ ? Cmd{} : commands::Reload; }
  std::string Title() override { return "Pick an Envoy Version"; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  void SetVersions(std::vector<std::string> versions);

  Window& window_;
  std::shared_ptr<table::Model> table_;
  // Kept as received. The cursor row is the index here, so the table rows and this list have to be
  // replaced together.
  std::vector<std::string> versions_;  // in the order of the rows
  // Init reads it each time it runs; a list that arrives clears it.
  bool fetch_failed_ = false;          // the last fetch failed
};

void proxyPickerScreen::SetVersions(std::vector<std::string> versions) {
  versions_ = std::move(versions);
  std::vector<table::Row> rows;
  rows.reserve(versions_.size());
  for (const auto& v : versions_) {
    // Control characters from the index would otherwise reach the terminal; versions_ keeps the
    // unstripped text.
    const std::string shown = tui::StripControl(v);
    rows.push_back({"v" + shown, std::string(kReleaseNotes) + shown});
  }
  const int n = static_cast<int>(rows.size());
  table_->SetRows(std::move(rows));
  // A shorter list can strand the cursor: on row 3 with two new rows it moves to row 1. An empty
  // list asks for -1, and Update tests both bounds before it indexes.
  if (table_->Cursor() >= n) table_->SetCursor(n - 1);
  table_->UpdateViewport();
  table_->Align(window_.Width);
}

Cmd proxyPickerScreen::Update(const Msg& msg) {
  if (As<events::ReloadMsg>(msg)) return FetchVersions();
  if (const auto* failed = As<VersionsFailedMsg>(msg)) {
    // Set before the error screen opens, because closing that screen runs Init again and Init must
    // already see the failure. The rows stay as they were.
    fetch_failed_ = true;
    return commands::Error(failed->err);
  }
  if (const auto* m = As<commands::EnvoyVersionsMsg>(msg)) {
    fetch_failed_ = false;
    SetVersions(m->Versions);
    return {};
  }
  if (const auto* key = As<tui::KeyMsg>(msg); key != nullptr && key->key == "enter") {
    const int c = table_->Cursor();
    // Covers an empty list and an "enter" pressed before the first list arrives.
    if (c < 0 || c >= static_cast<int>(versions_.size())) return {};
    const std::string& version = versions_[static_cast<size_t>(c)];
    // The question shows the stripped version, while the message it carries holds the stored one.
    // The download starts when that message comes back to Update.
    commands::RequestConfirmationMsg ask{"Press y to download and install Envoy v" + tui::StripControl(version),
                                         installEnvoyMsg{version}};
    return [ask = std::move(ask)]() -> Msg { return ask; };
  }
  if (const auto* m = As<installEnvoyMsg>(msg)) return commands::FetchEnvoyVersion(m->Version);
  if (const auto* size = As<tui::WindowSizeMsg>(msg)) table_->Align(size->width);
  return table_->Update(msg).second;
}

std::string proxyPickerScreen::View() {
  const std::string top = tui::JoinVertical(
      tui::kLeft, {window_.Header(*this), window_.Separator(),
                   "Choose a version of Envoy to download from " + commands::EnvoyIndexAddress() + "/envoy"});
  // Lines are line breaks plus one. The table gets the rest less one line for the separator below:
  // a top of 5 lines in a height of 40 leaves 34.
  const int lines = static_cast<int>(std::count(top.begin(), top.end(), '\n')) + 1;
  table_->SetHeight(window_.Height - lines - 1);
  return tui::JoinVertical(tui::kLeft, {top, table_->View(), window_.Separator()});
}

help::Info proxyPickerScreen::HelpInfo() {
  return {"Pick an Envoy Version",
          "You are choosing a version of Envoy to download and install.",
          {help::CommandBack,
           help::CommandQuit,
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           help::CommandMoveDown,
           help::CommandMoveUp,
           {"", "", ""},
           {"enter", "select", "Download and install the selected version of Envoy."}}};
}

}  // namespace

std::unique_ptr<Model> NewProxyPickerScreen(Window& window) { return std::make_unique<proxyPickerScreen>(window); }

}  // namespace qx::ui::screens
