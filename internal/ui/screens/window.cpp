/*
 * Routes each message of the program. Update first takes what concerns the window itself (size,
 * alerts, quitting, keys, errors) and hands the rest, and some of those too, to the top screen.
 * Push and Pop change the stack, and the showing flags follow it so that a second help, quit or
 * error screen is not stacked on the first. Pop also remembers which screen an error uncovered,
 * and OnError uses that to leave a screen whose reload fails again. View draws the top screen,
 * fills it to the window's height and puts the prepared status line under it.
 */
#include "internal/ui/screens/window.h"

#include <time.h>

#include <algorithm>
#include <typeinfo>

#include "internal/base/base.h"
#include "internal/events/events.h"
#include "internal/system/process/process.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/envoy_admin.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/logo/logo.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/screens/dialogs.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
namespace style = components::style;
using tui::Cmd;
using tui::Msg;

// The alert stays on the status line until the first update this long after it.
constexpr auto kAlertShownFor = std::chrono::seconds(30);
// Both tables keep this many rows: SplitTableHeights gives at least this to each, and ctrl+down
// stops here.
constexpr int kMinBottomTableHeight = 5;
constexpr int kMaxBottomTableHeight = 100;

// One less than the number of rows: "a\nb" gives 1. The padding arithmetic below relies on that.
int LineBreaks(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

std::string ClockTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return platform::Sprintf("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// The screen's kind for the render label ("mainScreen").
std::string KindName(const Model& m) {
  std::string name = typeid(m).name();
  // Mangled names end with the unqualified name preceded by its length.
  size_t i = name.size();
  while (i > 0 && std::isalpha(static_cast<unsigned char>(name[i - 1]))) --i;
  return name.substr(i);
}

// Takes a steady clock, so setting the system time cannot distort the result; 1234 microseconds
// are logged as "1.234ms".
void TimeTrack(std::chrono::steady_clock::time_point start, const std::string& label) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  platform::log::Debugf("%s took %s", label, platform::Sprintf("%.3fms", static_cast<double>(us.count()) / 1000.0));
}

}  // namespace

Window::Window(bool local) : Local(local) {}

// NewWindow drops the command of its own Push, so the main screen's first command reaches the
// program from here.
Cmd Window::Init() { return Top()->Init(); }

// Both calls are made at once, the size first, so that Init can rely on it; only the returned
// commands are left for the program to run.
Cmd Window::Push(std::unique_ptr<screens::Model> screen) {
  contents_.push_back(std::move(screen));
  Cmd size = Top()->Update(tui::WindowSizeMsg{Width, Height});
  Cmd init = Top()->Init();
  return tui::Sequence({std::move(size), std::move(init)});
}

Cmd Window::Pop() {
  // Keeps the main screen, so Top() has a screen to return whatever keys arrive.
  if (contents_.size() <= 1) return {};
  screens::Model* top = Top();
  // The flags must fall together with their screens: left set, showing_help_ would make OnKey
  // forward every later "?" instead of opening the panel.
  if (IsHelpScreen(top)) showing_help_ = false;
  if (IsConfirmationScreen(top)) showing_confirmation_ = false;
  const bool was_error = IsErrorScreen(top);
  if (was_error) showing_error_ = false;
  // The popped screen may be the caller: it lives until the next message.
  popped_.push_back(std::move(contents_.back()));
  contents_.pop_back();
  // Only a screen above the main one is remembered, since the main one cannot be left. With main,
  // blocks and an error, esc remembers blocks; with main and an error it remembers nothing.
  // Popping any other screen clears it.
  uncovered_by_error_ = was_error && contents_.size() > 1 ? Top() : nullptr;
  (void)Top()->Update(tui::WindowSizeMsg{Width, Height});
  // The uncovered screen starts again, which lets it reload data that the popped screen may have
  // changed.
  return Top()->Init();
}

Cmd Window::Forward(const Msg& msg) { return Top()->Update(msg); }

Cmd Window::Update(const Msg& msg) {
  // Popped screens are freed here and not in Pop, because Pop can run inside a call made by the
  // very screen it removes; by the next message that call has returned.
  popped_.clear();
  if (const auto* size = tui::As<tui::WindowSizeMsg>(msg)) {
    // The last row belongs to the status line: a terminal of 40 rows leaves 39.
    Height = size->height - 1;
    Width = size->width;
    RenderStatusLine();
    return Forward(msg);
  }
  if (const auto* req = tui::As<commands::RequestConfirmationMsg>(msg)) {
    return Push(NewConfirmationScreen(*this, req->Prompt, req->Confirmation));
  }
  if (tui::As<commands::QuitMsg>(msg)) return tui::Quit;
  if (const auto* alert = tui::As<events::AlertMsg>(msg)) {
    // The status line has one row, so text with a line break gets a panel. A one-line alert is
    // also passed on to the top screen.
    if (alert->Message.find('\n') != std::string::npos) {
      return Push(NewAlertScreen(*this, alert->Message, alert->Title.empty() ? "Alert" : alert->Title));
    }
    SetAlert(alert->Message);
    return Forward(msg);
  }
  if (const auto* uname = tui::As<commands::UNameMsg>(msg)) {
    uname_ = uname->UName;
    RenderStatusLine();
    return Forward(msg);
  }
  if (const auto* info = tui::As<commands::ServerInfoMsg>(msg)) {
    envoy_version_ = info->ServerInfo.Program();
    return Forward(msg);
  }
  if (const auto* key = tui::As<tui::KeyMsg>(msg)) return OnKey(*key);
  if (const auto* err = tui::As<platform::Error>(msg)) return OnError(*err, msg);
  return Forward(msg);
}

// The order of the checks matters: resolution errors and cancellations are settled before anything
// can open or close a screen, and a repeated reload error is caught before it would open a new
// error screen.
Cmd Window::OnError(const platform::Error& err, const Msg& msg) {
  if (err.kind() == platform::ErrorKind::kResolution) {  // name resolution: the status line only
    SetAlert(err.message());
    return Forward(msg);
  }
  if (err.Is(platform::ErrorKind::kCancelled)) return {};
  // The same text from the screen just uncovered means its reload failed again, so the screen is
  // left too. An error with another text is shown as a new one.
  if (uncovered_by_error_ != nullptr && uncovered_by_error_ == Top() && !showing_error_ &&
      err.message() == shown_error_) {
    uncovered_by_error_ = nullptr;
    SetAlert(err.message());
    return Pop();
  }
  // While an error screen is open, later errors go to the top screen, and shown_error_ keeps the
  // first text.
  if (showing_error_) return Forward(msg);
  showing_error_ = true;
  shown_error_ = err.message();
  return Push(NewErrorScreen(*this, err));
}

Cmd Window::OnKey(const tui::KeyMsg& key) {
  // Any key ends the wait for a repeated error, so one caused by a later action is shown. This has
  // to come before the esc branch, where Pop may set the pointer anew.
  uncovered_by_error_ = nullptr;
  const std::string& k = key.key;
  // A screen's claim on a key goes before the global keys; this is how a form receives "q" as
  // text.
  if (auto* c = dynamic_cast<Consumes*>(Top()); c && c->ConsumesKey(k)) return Forward(key);
  if (k == "?") {
    if (showing_help_) return Forward(key);
    showing_help_ = true;
    return Push(NewHelpScreen(*this));
  }
  if (k == "q" || k == "ctrl+c") {
    if (showing_confirmation_) return Forward(key);
    showing_confirmation_ = true;
    // If the answer is yes, QuitMsg comes back through Update, which turns it into the program's
    // quit.
    return Push(NewConfirmationScreen(*this, events::RunningInteractively() ? "Quit? Seriously?" : "Disconnect?",
                                      commands::QuitMsg{}));
  }
  if (k == "esc") return Pop();
  if (k == "ctrl+e") {
    // Sent as a command, so it takes the same way through Update and OnError as a real failure.
    return [] { return Msg(platform::Error("this test error was generated with ctrl+e")); };
  }
  if (k == "ctrl+h") {
    compact_ = !compact_;
    return {};
  }
  if (k == "ctrl+up") {
    if (bottom_table_height_ < kMaxBottomTableHeight) ++bottom_table_height_;
    return {};
  }
  if (k == "ctrl+down") {
    if (bottom_table_height_ > kMinBottomTableHeight) --bottom_table_height_;
    return {};
  }
  return Forward(key);
}

void Window::SetAlert(std::string_view message) {
  alert_time_ = std::chrono::system_clock::now();
  alert_message_ = ClockTime(alert_time_) + " " + std::string(message);
  RenderStatusLine();
}

void Window::RenderStatusLine() {
  // The epoch stands for no alert so far. An expired alert gives way to the system name when a
  // size, system name or alert message next calls this; View only reads the result.
  if (alert_time_ == std::chrono::system_clock::time_point{} ||
      std::chrono::system_clock::now() - alert_time_ >= kAlertShownFor) {
    // Right-aligns the name: at width 100 a name of 16 columns gets 83 + 1 spaces. The gap may be
    // negative in a narrow window and is cut to 0, as a string length cannot be negative.
    const int gap = Width - tui::Width(uname_) - 1;
    status_line_ = std::string(std::max(gap, 0), ' ') + " " + uname_;
  } else {
    status_line_ = alert_message_;
  }
}

std::string Window::View() {
  // The quit question is drawn even in a window that is too small, so that it can be read and
  // answered.
  if (!showing_confirmation_ && IsTooSmall()) return MiniView();
  const auto start = std::chrono::steady_clock::now();
  const std::string label = "Render " + KindName(*Top());
  std::string text = Top()->View();
  const int n = LineBreaks(text);
  // Fills up to exactly Height rows: with Height 39 and 9 breaks, 10 rows are joined with 28
  // breaks, which are 29 rows. The condition keeps the count from going below zero.
  if (n + 1 < Height) text = tui::JoinVertical(tui::kLeft, {text, std::string(Height - n - 2, '\n')});
  if (!IsTooSmall()) text = tui::JoinVertical(tui::kLeft, {text, status_line_});
  TimeTrack(start, label);
  return text;
}

std::string Window::MiniView() const {
  const std::string system = system::process::Hostname() + style::Separator().Render(" | ") + "linux";
  const std::string block =
      tui::JoinVertical(tui::kCenter, {"", components::logo::AppInfo(), tui::JoinHorizontal(tui::kTop, {system})});
  return tui::Place(Width, Height, tui::kCenter, tui::kCenter, block);
}

std::string Window::TitleLine() const {
  std::string host = system::process::Hostname();
  if (base::BaseId() > 0) host += platform::Sprintf("#%d", base::BaseId());
  std::string line = style::HostName().Render(host) + style::Separator().Render("|");
  for (const auto& screen : contents_) {
    line += style::NavBar().Render(screen->Title()) + style::Separator().Render("|");
  }
  return line;
}

std::string Window::Header(components::help::Helpful& screen) {
  const auto groups = components::help::Help(screen.HelpInfo());
  if (compact_) {
    const std::string left = TitleLine();
    const std::string right = style::KeyInfo("?", "help") + style::KeyInfo("ctrl+h", "expand");
    // The gap pushes the key hints to the right edge; when both parts do not fit it becomes 0.
    const int gap = Width - tui::Width(left) - tui::Width(right);
    return tui::JoinHorizontal(tui::kCenter, {left, std::string(std::max(gap, 0), ' '), right});
  }
  std::string hints;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) hints += "\n";
    hints += groups[i];
  }
  const std::string top = tui::JoinHorizontal(tui::kTop, {components::logo::AppInfo(), style::KeyHelp().Render(hints)});
  return tui::JoinVertical(tui::kLeft, {top, TitleLine()});
}

std::string Window::Separator() const {
  std::string rule;
  // "─" takes several bytes in UTF-8, so it is appended as a string, once per column.
  for (int i = 0; i < Width; ++i) rule += "─";
  return style::LineStyle().Render(rule);
}

std::pair<int, int> Window::SplitTableHeights(std::string_view top) {
  const int n = LineBreaks(top);
  // One row is left over besides the text's breaks and the tables: Height 40, 10 breaks and a
  // lower table of 7 leave 22.
  const int t = Height - (n + bottom_table_height_) - 1;
  if (t >= kMinBottomTableHeight) return {t, bottom_table_height_};
  // The lower table gives way: 6 is the upper table's minimum plus the spare row. The result is
  // stored, so the table stays lower after the window grows, until ctrl+up raises it.
  bottom_table_height_ = std::max(Height - n - 6, kMinBottomTableHeight);
  return {kMinBottomTableHeight, bottom_table_height_};
}

std::string Window::Background(const screens::Model* foreground) {
  if (IsTooSmall()) return MiniView();
  // Stops at index 1, since nothing lies below the main screen.
  for (size_t i = contents_.size(); i-- > 1;) {
    if (contents_[i].get() != foreground) continue;
    std::string view = contents_[i - 1]->View();
    const int n = LineBreaks(view);
    // Adds blank rows of full width until the text has Height - 1 breaks.
    for (int k = 0; k < Height - n - 1; ++k) view += std::string(std::max(Width, 0), ' ') + "\n";
    return view;
  }
  // The screen is not on the stack, or is its lowest one.
  return "";
}

std::unique_ptr<Window> NewWindow(std::shared_ptr<const platform::tui::StyleRenderer> renderer, bool local) {
  // Set before the main screen is made, so styles used while building it already have this
  // renderer.
  style::SetRenderer(std::move(renderer));
  auto w = std::make_unique<Window>(local);
  (void)w->Push(NewMainScreen(*w));
  return w;
}

}  // namespace qx::ui::screens
