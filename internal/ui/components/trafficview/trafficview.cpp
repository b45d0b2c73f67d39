/*
 * Shows the traffic records of one scope in a framed table, or a hint while there are none. Reload
 * and deletion messages return the stored update command at once, while new traffic returns a
 * delayed one that calls off its predecessor. The records come back in UpdateTrafficMsg and are
 * taken when the tag matches. The record list and the table rows are then replaced together, so
 * the table's cursor also indexes the records.
 */
#include "internal/ui/components/trafficview/trafficview.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/debounce/debounce.h"
#include "internal/ui/components/labels/labels.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::trafficview {
namespace {

using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::Msg;

// Guards the function kept by CancelPriorUpdate, which all views in the process share.
std::mutex prior_mu;
std::function<void()>& CancelPriorUpdate() {
  // Starts as a no-op, so the first burst can call it like any later one.
  static std::function<void()> cancel = [] {};
  return cancel;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The cells follow the column order set in NewTrafficView. Control characters are stripped before
// styling, since the styling adds escape sequences of its own.
std::vector<std::string> RowFor(const storage::traffic::Traffic& t) {
  const auto status = style::StyleForStatus(static_cast<int>(t.Status));
  const auto& when = t.Time;
  const std::string time =
      platform::Sprintf("%02d:%02d:%02d.%03d", when.Hour(), when.Minute(), when.Second(), when.Nanosecond() / 1000000);
  return {
      status.Render(labels::KindIcon(static_cast<int>(t.Kind))),
      status.Render(time),
      status.Render(platform::tui::StripControl(labels::JustTheAddress(t.SourceAddress))),
      platform::tui::StripControl(t.Api),
      style::FormatStatus(static_cast<int>(t.Status)),
      status.Render(platform::tui::StripControl(t.Method + " " + t.Path)),
  };
}

std::shared_ptr<TrafficView> NewTrafficView(std::string title, std::string tag, Cmd update) {
  auto v = std::make_shared<TrafficView>();
  const auto heading = style::Heading();
  // The title is rendered into the last column here, so this must come before title is moved into
  // the view. The widths of 10 last until the first Align.
  v->table_ = table::New({
      table::WithColumns({
          {"", 10, 0},
          {"Time", 10, 0},
          {"Caller", 10, 0},
          {"Target", 10, 0},
          {heading.Render("←↕→"), 10, 0.5},
          {heading.Render(title), 10, 0},
      }),
      table::WithStyles(style::ComponentTableStyles()),
      table::WithFocused(false),
      table::WithStretch(-1),
  });
  v->title_ = std::move(title);
  v->tag_ = std::move(tag);
  v->update_ = std::move(update);
  return v;
}

Cmd TrafficView::Init() const { return commands::Reload; }

void TrafficView::Focus() { table_->Focus(); }
void TrafficView::Blur() { table_->Blur(); }
bool TrafficView::Focused() const { return table_->Focused(); }

void TrafficView::SetHeight(int h) {
  height_ = h - 2;
  table_->SetHeight(h - 2);
}

void TrafficView::Resize() {
  table_->SetHeight(height_);
  table_->Align(width_);
}

Cmd TrafficView::Update(const Msg& msg) {
  if (const auto* size = As<platform::tui::WindowSizeMsg>(msg)) {
    height_ = size->height - 2;
    width_ = size->width - 2;
    Resize();
    return {};
  }
  if (const auto* key = As<platform::tui::KeyMsg>(msg); key && key->key == "enter") {
    const int cursor = table_->Cursor();
    // The cursor can be -1 in an empty table; "enter" then falls through to the table.
    if (cursor >= 0 && cursor < static_cast<int>(traffic_.size())) {
      return commands::PushTrafficItem(traffic_[static_cast<size_t>(cursor)]);
    }
  }
  if (As<events::DeletedTrafficMsg>(msg) || As<events::ReloadMsg>(msg)) return update_;
  if (As<events::NewTrafficMsg>(msg)) {
    auto [cmd, cancel] = debounce::CancelableForDuration(update_, std::chrono::milliseconds(200));
    // The lock covers both the call and the replacement, so no other view can slip in between and
    // leave a pending reload that nobody cancels.
    std::lock_guard lock(prior_mu);
    CancelPriorUpdate()();
    CancelPriorUpdate() = std::move(cancel);
    return cmd;
  }
  if (const auto* update = As<commands::UpdateTrafficMsg>(msg); update && update->Tag == tag_) {
    traffic_.clear();
    std::vector<table::Row> rows;
    for (const auto& t : update->Traffic) {
      // Each record gets shared ownership, so a screen opened on it keeps it after the next update
      // clears this list.
      traffic_.push_back(std::make_shared<const storage::traffic::Traffic>(t));
      rows.push_back(RowFor(t));
    }
    table_->SetRows(std::move(rows));
    // Column widths depend on the cell contents, so they are worked out again after the rows
    // change.
    table_->Align(width_);
    return {};
  }
  // Whatever no branch above took goes to the table, including an UpdateTrafficMsg with another
  // tag.
  auto [state, cmd] = table_->Update(msg);
  *table_ = std::move(state);
  return cmd;
}

std::string TrafficView::EmptyView() const {
  static const char* kHint[] = {"To view traffic:", " start any of the QX modes,",
                                " and begin sending traffic through QX."};
  std::vector<std::string> lines = {"←↕→ " + title_, width_ > 0 ? Repeat("─", width_) : ""};
  // Heading and rule use two of the height_ lines. A window height of 6 gives height_ 4, so two
  // hint lines fit; beyond the third, blanks fill the frame.
  for (int i = 0; i < height_ - 2; ++i) lines.push_back(i < 3 ? kHint[i] : "");
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += "\n";
    // A window narrower than the frame makes width_ negative, hence the floor at 0.
    body += platform::tui::Truncate(lines[i], std::max(width_, 0));
  }
  const auto text = style::Regular().Foreground("8");
  const auto colour = Focused() ? std::string(style::FocusedBorderColor) : std::string("8");
  return style::Regular()
      .BorderStyle(platform::tui::NormalBorder())
      .BorderForeground(platform::tui::Color(colour))
      .Width(std::max(width_, 0))
      .Render(text.Render(body));
}

std::string TrafficView::View() const {
  if (traffic_.empty()) return EmptyView();
  return style::ComponentTableStyle(Focused()).Render(table_->View());
}

}  // namespace qx::ui::components::trafficview
