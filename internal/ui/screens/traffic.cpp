// The traffic list: one table of recorded exchanges, newest first, refreshed on reload,
// after deletes and shortly after a burst of new-traffic notices.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/events/events.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/ui/about/about.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/debounce/debounce.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/components/trafficview/trafficview.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/traffic.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace traffic = storage::traffic;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

// The refresh a traffic list screen scheduled last; shared by every window of the process.
std::mutex prior_mu;
// Starts as a function that does nothing, so the first notice can call it without a check. Hold
// prior_mu while calling or replacing it.
std::function<void()>& CancelPriorUpdate() {
  static std::function<void()> cancel = [] {};
  return cancel;
}

// Goes on searching after the inserted text, so a `to` that contains `from` is not replaced again.
// `from` must not be empty: it would match at every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Deletes the record `id` from the traffic database; yields DeletedTrafficMsg.
Cmd DeleteTrafficCmd(int64_t id) {
  // Keeps the id by value because the command runs later, when the list may already have been
  // refilled.
  return [id]() -> Msg {
    auto ok = traffic::WithTx(platform::Context::Background(), "screens traffic delete",
                              [&](traffic::Tx& tx) { return traffic::DeleteTraffic(tx, id); });
    // The error itself becomes the message; without a DeletedTrafficMsg the list is not loaded
    // again.
    if (!ok) return ok.error();
    return events::DeletedTrafficMsg{};
  };
}

// Loading takes two steps: a reload, a delete or a notice makes Update return update_, and the
// UpdateTrafficMsg that comes back fills the records and the table rows together. The cursor then
// serves as an index into both.
class trafficScreen final : public Model, public help::Helpful {
 public:
  trafficScreen(Window& w, std::string description, std::string tag, Cmd update)
      : window_(w), description_(std::move(description)), tag_(std::move(tag)), update_(std::move(update)) {
    const auto heading = style::Heading();
    table_ = table::New({
        table::WithColumns({
            {"", 0, platform::tui::kLeft},
            {"Time", 0, platform::tui::kLeft},
            {"Caller", 0, platform::tui::kLeft},
            {"Target", 0, platform::tui::kLeft},
            {heading.Render("←↕→"), 0, platform::tui::kCenter},
            {heading.Render(platform::tui::StripControl(CapitalizeTraffic(description_))), 0, platform::tui::kLeft},
            {"Duration", 0, platform::tui::kRight},
            {"Size", 0, platform::tui::kRight},
            {"Operation", 0, platform::tui::kLeft},
        }),
        table::WithFocused(true),
        table::WithStyles(style::DefaultTableStyles()),
    });
  }

  // The first load takes the same path as later ones, through Update.
  Cmd Init() override { return commands::Reload; }
  std::string Title() override { return "Traffic"; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  Cmd OnKey(const KeyMsg& key);
  // The table hands back its new state instead of changing in place; if it were not stored, cursor
  // moves would be lost.
  Cmd ToTable(const Msg& msg) {
    auto [state, cmd] = table_->Update(msg);
    *table_ = std::move(state);
    return cmd;
  }
  // Guards each use of the cursor as an index, since an empty list has no valid position.
  bool OnRecord() const {
    const int c = table_->Cursor();
    return c >= 0 && static_cast<size_t>(c) < traffic_.size();
  }

  Window& window_;
  std::shared_ptr<table::Model> table_;
  // In the order of the table's rows. Shared ownership lets an opened item keep its record after a
  // refresh clears this list.
  std::vector<std::shared_ptr<const traffic::Traffic>> traffic_;
  std::string description_;
  // Tells this list's updates from those meant for another one.
  std::string tag_;
  // Returned again for each refresh, so it must stand being run more than once.
  Cmd update_;
};

Cmd trafficScreen::Update(const Msg& msg) {
  if (As<platform::tui::WindowSizeMsg>(msg)) {
    table_->Align(window_.Width);
    return ToTable(msg);
  }
  if (const auto* key = As<KeyMsg>(msg)) {
    if (Cmd c = OnKey(*key)) return c;
    // OnKey returns an empty command both for keys it does not know and for "delete" without a
    // record. This line keeps the latter from reaching the table as an ordinary key.
    if (key->key == "delete") return {};
    return ToTable(msg);
  }
  if (As<events::DeletedTrafficMsg>(msg) || As<events::ReloadMsg>(msg)) return update_;
  if (As<events::NewTrafficMsg>(msg)) {
    // Each notice cancels the refresh before it. With notices at 0, 100 and 250 ms, the first two
    // are cancelled before they are due at 200 and 300, and only the third loads, at 450.
    auto [cmd, cancel] = components::debounce::CancelableForDuration(update_, std::chrono::milliseconds(200));
    // Covers both the call and the replacement; otherwise two windows could cancel the same
    // refresh and one of the new cancel functions would be lost.
    std::lock_guard lock(prior_mu);
    // Must come before the assignment, which would otherwise drop the old function and leave the
    // new refresh to be cancelled.
    CancelPriorUpdate()();
    CancelPriorUpdate() = std::move(cancel);
    return cmd;
  }
  if (const auto* update = As<commands::UpdateTrafficMsg>(msg)) {
    if (update->Tag != tag_) return ToTable(msg);
    // Records and rows are rebuilt in one loop, so row i and traffic_[i] stay the same exchange.
    traffic_.clear();
    std::vector<table::Row> rows;
    for (const auto& t : update->Traffic) {
      traffic_.push_back(std::make_shared<const traffic::Traffic>(t));
      rows.push_back(TrafficRow(t));
    }
    table_->SetRows(std::move(rows));
    table_->UpdateViewport();
    table_->Align(window_.Width);
    return {};
  }
  return ToTable(msg);
}

// An empty result leaves the key to Update. "a" works on an empty list too, while "enter" and
// "delete" need a record under the cursor.
Cmd trafficScreen::OnKey(const KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "a") return window_.Push(NewTextScreen(window_, about::AboutTraffic));
  if (k == "enter" && OnRecord()) {
    return window_.Push(NewTrafficItemScreen(window_, traffic_[static_cast<size_t>(table_->Cursor())]));
  }
  if (k == "delete") {
    if (!OnRecord()) return {};
    return DeleteTrafficCmd(traffic_[static_cast<size_t>(table_->Cursor())]->Id);
  }
  return {};
}

std::string trafficScreen::View() {
  const std::string header = window_.Header(*this);
  // Also true before the first update has arrived, so the notice can show briefly while records
  // are loading.
  if (traffic_.empty()) {
    const std::string text = platform::tui::JoinVertical(
        platform::tui::kCenter, {"QX has no recorded " + platform::tui::StripControl(description_) + ".", "",
                                 "For more about traffic, press " + style::KeyHelpKey().Render("a") + "."});
    return platform::tui::JoinVertical(
        platform::tui::kLeft,
        {header, window_.Separator(), "", platform::tui::PlaceHorizontal(window_.Width, platform::tui::kCenter, text)});
  }
  const auto breaks = static_cast<int>(std::count(header.begin(), header.end(), '\n'));
  // A header with 4 breaks has 5 lines, so a window of 40 leaves 40 - 4 - 1 = 35 for the table.
  // Set on each draw because the header's height can change.
  table_->SetHeight(window_.Height - breaks - 1);
  return platform::tui::JoinVertical(platform::tui::kLeft, {header, table_->View()});
}

help::Info trafficScreen::HelpInfo() {
  return {"Traffic",
          "You are currently viewing recent " + description_ + ".",
          {help::CommandBack,
           help::CommandQuit,
           {"a", "about traffic", "Read about managed network traffic."},
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"↓/j", "down", "Move down in the list of API traffic."},
           {"↑/k", "up", "Move up in the list of API traffic."},
           {"enter", "expand", "View API traffic details."},
           {"delete", "delete selection", "Delete the selected traffic item."}}};
}

}  // namespace

// Changes only these five lower-case words, wherever they occur: "calling traffic" becomes
// "Calling Traffic", and other words stay as they are.
std::string CapitalizeTraffic(std::string description) {
  ReplaceAll(description, "traffic", "Traffic");
  ReplaceAll(description, "calling", "Calling");
  ReplaceAll(description, "serving", "Serving");
  ReplaceAll(description, "ingress", "Ingress");
  ReplaceAll(description, "network", "Network");
  return description;
}

// Appends the cells for Duration, Size and Operation after those of RowFor. Their order has to
// follow the columns set up in the screen's constructor, so change the two together.
table::Row TrafficRow(const traffic::Traffic& t) {
  const auto status = style::StyleForStatus(static_cast<int>(t.Status));
  auto row = components::trafficview::RowFor(t);
  row.push_back(status.Render(platform::Sprintf("%dms", t.Duration)));
  row.push_back(status.Render(platform::Sprintf("%dB", t.Size)));
  row.push_back(status.Render(platform::tui::StripControl(t.Operation)));
  return row;
}

// The messages `update` yields must carry the same `tag`, or the list ignores them and stays
// empty.
std::unique_ptr<Model> NewTrafficScreen(Window& window, std::string description, std::string tag, Cmd update) {
  return std::make_unique<trafficScreen>(window, std::move(description), std::move(tag), std::move(update));
}

}  // namespace qx::ui::screens
