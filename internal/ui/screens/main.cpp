// The main overview: the process line, the three modes' tables with their ports coloured by
// whether Envoy listens on them, and the latest traffic. The bottom screen of every window.
#include <charconv>
#include <map>
#include <mutex>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "internal/ui/about/about.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/envoy_admin.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/components/trafficview/trafficview.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/reload.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

// Column 0 carries the title and the item names, and the port columns follow. Rebuild relies on
// this order when it restyles headings and colours cells.
std::shared_ptr<table::Model> ModeTable(const std::string& title, bool https) {
  std::vector<table::Column> cols = {{style::Heading().Render(title), 0, platform::tui::kLeft},
                                     {"HTTP", 0, platform::tui::kRight}};
  if (https) cols.push_back({"HTTPS", 0, platform::tui::kRight});
  return table::New(
      {table::WithColumns(std::move(cols)), table::WithStyles(style::ComponentTableStyles()), table::WithStretch(0)});
}

// "45s", "3m20s", "26h0m5s".
std::string Since(std::chrono::seconds s) {
  // 93605 seconds give h = 26, m = 0 and sec = 5. Once there are hours, the minutes are printed
  // even when zero, so the result is "26h0m5s"; 200 seconds have no hours and give "3m20s".
  const auto h = s.count() / 3600, m = (s.count() % 3600) / 60, sec = s.count() % 60;
  if (h > 0) return platform::Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return platform::Sprintf("%dm%ds", m, sec);
  return platform::Sprintf("%ds", sec);
}

// Data arrives in stages: a reload asks for the port status, the PortStatusMsg asks for the three
// lists, and each list message rebuilds its table. The order matters because port colours are
// fixed when the rows are built, not when they are drawn.
class mainScreen final : public Model, public help::Helpful {
 public:
  explicit mainScreen(Window& w)
      : window_(w),
        traffic_(components::trafficview::NewTrafficView("Traffic", "main", commands::UpdateTraffic("main"))),
        tc_(ModeTable("→ Calling", false)),
        ts_(ModeTable("← Serving", false)),
        ti_(ModeTable("↕ Ingress", true)),
        tabs_(components::tabber::NewTabber({components::tabber::FromTable(tc_), components::tabber::FromTable(ts_),
                                             components::tabber::FromTable(ti_), traffic_})) {}

  // The reload starts the chain that fills the tables, and the heartbeat starts the one-second
  // tick that Handle keeps going.
  Cmd Init() override {
    return platform::tui::Batch({commands::Reload, commands::Heartbeat(std::chrono::seconds(1)), traffic_->Init()});
  }
  std::string Title() override { return "QX"; }

  Cmd Update(const Msg& msg) override {
    // A connection is obtained for each message, key presses included, so if that fails the
    // message is not handled and the error is returned instead. The scope object lives until
    // Handle has returned, since Handle reads port settings through rx.
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "screens main update");
    if (!rx) return commands::Error(rx.error());
    core::ReadOnlyScope scope(*rx);
    return Handle(msg, *rx);
  }

  std::string View() override;
  help::Info HelpInfo() override;

 private:
  Cmd Handle(const Msg& msg, core::Rx& rx);
  Cmd OnKey(const KeyMsg& key);
  Cmd Enter(bool full);
  void Resize();
  std::string PortRender(const std::string& port) const;
  template <class T>
  void Rebuild(table::Model& t, const std::vector<T>& list, const std::string& title, const char* filler[3],
               const std::function<table::Row(const T&)>& row, int width);

  Window& window_;
  std::shared_ptr<components::trafficview::TrafficView> traffic_;
  // Shared with tabs_: keys go through the tabber, while Enter reads the cursor and View draws
  // from these same pointers.
  std::shared_ptr<table::Model> tc_, ts_, ti_;
  // The lists behind the tables, in row order: row i shows element i, which is how Enter turns a
  // cursor into an item. Replace a list and its rows together.
  std::vector<config::CallingApi> calling_apis_;
  std::vector<config::ServingApi> serving_apis_;
  std::vector<config::IngressHost> ingress_hosts_;
  // Built from the tables and traffic_, so it must stay declared after them.
  std::shared_ptr<components::tabber::Tabber> tabs_;
  // Unset until the first PortStatusMsg; meanwhile ports are drawn as inactive rather than as
  // errors.
  std::optional<std::map<uint32_t, std::string>> ports_;
};

// Two columns of each table's share are left for the frame that View draws. At width 100 a side
// table gets 100 / 3 - 2 = 31.
int SideWidth(const Window& w) { return w.Width / 3 - 2; }
// Ingress takes what the integer division leaves over: at width 100 that is 100 - 66 - 2 = 32.
// With three frames of 2 the tables add up to 31 + 31 + 32 + 6 = 100.
int IngressWidth(const Window& w) { return w.Width - 2 * (w.Width / 3) - 2; }

// Gives one of three styles: inactive when the text is no port number or no status is known,
// normal when the status map has a non-empty entry for the port, and error otherwise.
std::string mainScreen::PortRender(const std::string& port) const {
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be a number: "80a" stops before its end, empty text fails to parse, and a
  // value beyond 32 bits sets ec.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return style::Inactive().Render(port);
  if (!ports_ || ports_->empty()) return style::Inactive().Render(port);
  // An entry with empty text does not count as listening and falls through to the error style.
  if (auto it = ports_->find(n); it != ports_->end() && !it->second.empty()) return style::StatusNormal().Render(port);
  return style::StatusError().Render(port);
}

template <class T>
void mainScreen::Rebuild(table::Model& t, const std::vector<T>& list, const std::string& title, const char* filler[3],
                         const std::function<table::Row(const T&)>& row, int width) {
  // An empty list greys the title, headings and filler, so that an unused mode recedes.
  const auto title_style = list.empty() ? style::Inactive() : style::Heading();
  const auto text = list.empty() ? style::Inactive() : style::Regular();
  // The columns are read, restyled and set again, which keeps their widths and alignment.
  auto cols = t.Columns();
  cols[0].Title = title_style.Render(title);
  for (size_t i = 1; i < cols.size(); ++i) cols[i].Title = text.Render(i == 1 ? "HTTP" : "HTTPS");
  t.SetColumns(std::move(cols));
  std::vector<table::Row> rows;
  for (const auto& item : list) {
    // The callback must return cells in column order: cell 0 is plain text, and the cells after it
    // are port numbers that PortRender parses. Styling them earlier would make that parse fail.
    auto r = row(item);
    r[0] = text.Render(r[0]);
    for (size_t i = 1; i < r.size(); ++i) r[i] = PortRender(r[i]);
    rows.push_back(std::move(r));
  }
  t.SetRows(std::move(rows));
  // Exactly three lines are read. The parameter is really a pointer, so the compiler does not
  // check the array's length.
  t.SetFiller({text.Render(filler[0]), text.Render(filler[1]), text.Render(filler[2])});
  // Aligned last, once columns, rows and filler are all in place.
  t.Align(width);
}

void mainScreen::Resize() {
  // The traffic view gets a size message of its own, with the height of the bottom table in place
  // of the full window height.
  traffic_->Update(platform::tui::WindowSizeMsg{window_.Width, window_.BottomTableHeight()});
  tc_->Align(SideWidth(window_));
  ts_->Align(SideWidth(window_));
  ti_->Align(IngressWidth(window_));
}

Cmd mainScreen::Handle(const Msg& msg, core::Rx& rx) {
  if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
  if (As<events::ReloadMsg>(msg)) {
    // The traffic view handles the reload too, and its command joins the batch so that it is not
    // lost.
    Cmd view = traffic_->Update(msg);
    const auto ctx = NewReloadContext();
    // The lists are not requested here. They wait for the PortStatusMsg, so that their rows are
    // coloured with fresh ports.
    return platform::tui::Batch(
        {view, commands::GetUName(), commands::GetEnvoyServerInfo(ctx), commands::CheckPortStatus(ctx)});
  }
  if (const auto* ports = As<commands::PortStatusMsg>(msg)) {
    // Stored before the lists are requested, because PortRender reads it while their rows are
    // being built.
    ports_ = ports->Ports;
    return platform::tui::Batch({commands::GetCallingApis(), commands::GetServingApis(), commands::GetIngressHosts()});
  }
  if (const auto* m = As<commands::CallingApisMsg>(msg)) {
    calling_apis_ = m->CallingApis;
    static const char* filler[3] = {"To start calling:", " go to the calling screen,", " and add an API."};
    // The type argument is spelled out because a lambda cannot be deduced as a std::function
    // parameter.
    Rebuild<config::CallingApi>(
        *tc_, calling_apis_, "→ Calling", filler,
        [](const config::CallingApi& a) {
          // An item without a name shows an empty cell, and one without a port shows 0.
          return table::Row{a.Name.value_or(""), std::to_string(a.Port.value_or(0))};
        },
        SideWidth(window_));
    return {};
  }
  if (const auto* m = As<commands::ServingApisMsg>(msg)) {
    serving_apis_ = m->ServingApis;
    static const char* filler[3] = {"To start serving:", " go to the serving screen,", " and add an API."};
    Rebuild<config::ServingApi>(
        *ts_, serving_apis_, "← Serving", filler,
        [](const config::ServingApi& a) {
          return table::Row{a.Name.value_or(""), std::to_string(a.Port.value_or(0))};
        },
        SideWidth(window_));
    return {};
  }
  if (const auto* m = As<commands::IngressHostsMsg>(msg)) {
    // The ingress ports are settings, not part of a host, so all host rows show the same pair.
    // They are read once per message, before the rows are built.
    const std::string http = std::to_string(core::PortValue(rx, "http-port"));
    const std::string https = std::to_string(core::PortValue(rx, "https-port"));
    ingress_hosts_ = m->IngressHosts;
    static const char* filler[3] = {"To start ingress:", " go to the ingress screen,", " and add a host."};
    // Capturing by reference works because Rebuild calls the lambda before it returns and does not
    // keep it.
    Rebuild<config::IngressHost>(
        *ti_, ingress_hosts_, "↕ Ingress", filler,
        [&](const config::IngressHost& h) {
          return table::Row{platform::tui::StripControl(h.Id), http, https};
        },
        IngressWidth(window_));
    return {};
  }
  // Each tick orders the next one a second later; without this the heartbeat would stop.
  if (As<commands::HeartbeatMsg>(msg)) return commands::Heartbeat(std::chrono::seconds(1));
  if (As<events::NewTrafficMsg>(msg) || As<commands::UpdateTrafficMsg>(msg)) return traffic_->Update(msg);
  if (const auto* push = As<commands::PushTrafficItemMsg>(msg)) {
    return window_.Push(NewTrafficItemScreen(window_, push->Item));
  }
  if (const auto* pick = As<commands::PickFileForReadingMsg>(msg)) return commands::ReadConfig(pick->File);
  // The write command is passed on unrun, as an existing file needs a confirmation first. The
  // ConfirmWriteMsg that follows writes without another check.
  if (const auto* pick = As<commands::PickFileForWritingMsg>(msg)) {
    return WriteOrConfirmOverwrite(window_, pick->File, commands::WriteConfig(pick->File));
  }
  if (const auto* confirm = As<commands::ConfirmWriteMsg>(msg)) return commands::WriteConfig(confirm->File);
  if (As<platform::tui::WindowSizeMsg>(msg)) {
    Resize();
    return {};
  }
  // Other messages are dropped here; unlike keys, they are not passed to the tabber.
  return {};
}

// Case matters: "c" and "s" open screens, while "C" and "S" run commands. Keys not named here go
// to the tabber, so a new shortcut takes its key away from the tables.
Cmd mainScreen::OnKey(const KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "a") return window_.Push(NewTextScreen(window_, about::AboutQX));
  if (k == "b") return window_.Push(NewBuildInfoScreen(window_));
  if (k == "c") return window_.Push(NewCallingScreen(window_));
  if (k == "s") return window_.Push(NewServingScreen(window_));
  if (k == "i") return window_.Push(NewIngressScreen(window_));
  if (k == "t")
    return window_.Push(NewTrafficScreen(window_, "network traffic", "main", commands::UpdateTraffic("main")));
  if (k == "p") return window_.Push(NewProxyScreen(window_));
  if (k == "r") {
    return window_.Push(
        NewFilePickerForReadingScreen(window_, "^.*\\.hcl$", "Choose a config file (.hcl) to load.", ""));
  }
  if (k == "w") {
    return window_.Push(
        NewFilePickerForWritingScreen(window_, std::nullopt, "qx.hcl", "Choose a location to write the config.", ""));
  }
  if (k == "C") return commands::TestConfig();
  if (k == "S") return commands::DumpStackTraces();
  if (k == "enter") return Enter(false);
  if (k == "alt+enter") return Enter(true);
  return tabs_->Update(key);
}

// Plain enter opens the item under the cursor, and alt+enter (full) opens the list screen of the
// selected tab. An empty list opens that screen in both cases, which is where its filler text
// sends the user.
Cmd mainScreen::Enter(bool full) {
  // Tab numbers follow the order given to NewTabber: calling 0, serving 1, ingress 2, traffic 3.
  // The traffic tab has no table here, so its cursor is -1. Reordering the tabs means changing
  // this list and the switch below.
  const int cursor =
      tabs_->Current() < 3 ? std::vector{tc_, ts_, ti_}[static_cast<size_t>(tabs_->Current())]->Cursor() : -1;
  // Checked before indexing: with two items, cursors 0 and 1 pass, while -1 and 2 do not.
  auto within = [&](size_t n) { return cursor >= 0 && static_cast<size_t>(cursor) < n; };
  switch (tabs_->Current()) {
    case 0:
      if (full || calling_apis_.empty()) return window_.Push(NewCallingScreen(window_));
      if (within(calling_apis_.size()))
        return window_.Push(NewCallingApiScreen(window_, calling_apis_[static_cast<size_t>(cursor)]));
      break;
    case 1:
      if (full || serving_apis_.empty()) return window_.Push(NewServingScreen(window_));
      if (within(serving_apis_.size()))
        return window_.Push(NewServingApiScreen(window_, serving_apis_[static_cast<size_t>(cursor)]));
      break;
    case 2:
      if (full || ingress_hosts_.empty()) return window_.Push(NewIngressScreen(window_));
      if (within(ingress_hosts_.size()))
        return window_.Push(NewIngressHostScreen(window_, ingress_hosts_[static_cast<size_t>(cursor)]));
      break;
    default:
      if (full)
        return window_.Push(NewTrafficScreen(window_, "network traffic", "main", commands::UpdateTraffic("main")));
      break;
  }
  // Reached by plain enter on the traffic tab, or when the cursor is on no item. The key is built
  // anew because Enter receives just the flag.
  return tabs_->Update(KeyMsg{.key = "enter"});
}

std::string mainScreen::View() {
  const std::string sep = style::Separator().Render(" | ");
  std::string envoy;
  // An empty version means there is no running Envoy to describe, so start time and uptime are
  // left out.
  if (!window_.EnvoyVersion().empty()) {
    envoy = platform::Sprintf("Running %s since %s (%s)", window_.EnvoyVersion(), system::process::FormatStartTime(),
                              Since(system::process::Uptime()));
  } else {
    envoy = style::Inactive().Render("UNAVAILABLE");
  }
  const int cpus = system::process::CpuCount();
  const std::string cpu = cpus == 1 ? "1 CPU" : platform::Sprintf("%d CPUs", cpus);
  const std::string db =
      platform::Sprintf("%dro %drw DB Conns", core::ReadOnlyConnectionCount(), core::ReadWriteConnectionCount());
  const std::string tasks = platform::Sprintf("%d Fibers", system::process::LiveThreads());
  const std::string line = platform::tui::JoinHorizontal(platform::tui::kTop, {envoy, sep, cpu, sep, db, sep, tasks});
  const std::string top =
      platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator(), line});
  // The part above the tables must be composed first, since the split of the remaining height
  // depends on it.
  const auto [upper, lower] = window_.SplitTableHeights(top);
  // Heights are set before any table is drawn; the 2 lines taken off make room for the frame added
  // below.
  for (auto* t : {tc_.get(), ts_.get(), ti_.get()}) t->SetHeight(upper - 2);
  traffic_->SetHeight(lower - 2);
  std::vector<std::string> framed;
  // The frame is chosen by focus, so it is applied anew on each draw.
  for (auto* t : {tc_.get(), ts_.get(), ti_.get()})
    framed.push_back(style::ComponentTableStyle(t->Focused()).Render(t->View()));
  return platform::tui::JoinVertical(
      platform::tui::kLeft, {top, platform::tui::JoinHorizontal(platform::tui::kTop, framed), traffic_->View()});
}

help::Info mainScreen::HelpInfo() {
  return {"QX",
          "You are currently on the main QX screen.",
          {help::CommandQuit,
           {"a", "about qx", "Read about QX and its capabilities."},
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"c", "calling", "View and manage API calling."},
           {"s", "serving", "View and manage API serving."},
           {"i", "ingress", "View and manage ingress."},
           {"t", "traffic", "View recent network traffic."},
           {"", "", ""},
           {"p", "proxy status", "View the status of QX's managed Envoy proxy."},
           {"r", "read config", "Read config from a file."},
           {"w", "write config", "Write config to a file."},
           {"", "", ""},
           {"↓/j", "down", "Move down in the selected table."},
           {"↑/k", "up", "Move up in the selected table."},
           {"enter", "expand", "View details of the selected item."},
           {"←/shift+tab,→/tab", "nav", "Move to the next or previous table."}}};
}

}  // namespace

// The screen keeps a reference to the window, which must outlive it.
std::unique_ptr<Model> NewMainScreen(Window& window) { return std::make_unique<mainScreen>(window); }

}  // namespace qx::ui::screens
