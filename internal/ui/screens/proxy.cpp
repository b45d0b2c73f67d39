// The proxy status screen: Envoy's readiness, uptime, executable and admin address over its
// listeners and clusters, with the revisions of the sets the xDS server last served.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "internal/base/base.h"
#include "internal/envoy/xds/xds.h"
#include "internal/events/events.h"
#include "internal/ui/about/about.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/downloads.h"
#include "internal/ui/commands/envoy_admin.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/join/join.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/reload.h"
#include "internal/ui/screens/traffic_body.h"
#include "internal/ui/screens/window.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

namespace admin = ::envoy::admin::v3;
namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

// Nothing is sent until the command runs; path and title are moved into it so that they outlive
// the call. Update turns the resulting DisplayJsonMsg into a JSON viewer.
Cmd EnvoyJSON(std::string path, std::string title) {
  return [path = std::move(path), title = std::move(title)]() -> Msg {
    // The admin address is read when the command runs, and each run has a client of its own, so
    // both the early exit and the normal path below close it.
    auto client = pendrel::NewClient({.Address = base::AdminAddress()});
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = client.Host + "/" + path;
    auto stream = client.HttpClient->Do(platform::Context::Background(), req);
    if (!stream) {
      client.Close();
      return stream.error();
    }
    // The body is read in full first, then the stream is released, then the client it came from is
    // closed. A failed read goes through the same clean-up before its error is returned.
    auto body = (*stream)->ReadAll();
    stream->reset();
    client.Close();
    if (!body) return body.error();
    return DisplayJsonMsg{title, nicelyIndentJSON(*body)};  // as stored JSON bodies are
  };
}

std::string PortForListener(const admin::ListenerStatus& listener) {
  if (listener.has_local_address() && listener.local_address().has_socket_address()) {
    const auto& sa = listener.local_address().socket_address();
    if (sa.has_port_value() || sa.port_specifier_case() == sa.kPortValue) {
      // Port 0 falls through to "@", like an address without a port number.
      if (sa.port_value() != 0) return std::to_string(sa.port_value());
    }
  }
  return "@";
}

namespace {

// The empty check comes first because front() on an empty string is undefined. An unnamed entry
// therefore counts as visible.
bool Internal(const std::string& name) { return !name.empty() && name.front() == '.'; }

std::string ClusterDot(const admin::ClusterStatus& c) {
  // A cluster without hosts shows as unhealthy, not as unknown.
  if (c.host_statuses_size() == 0) return style::Unhealthy().Render("●");
  // The first host alone decides the dot. A missing health status, or a state other than HEALTHY
  // and UNHEALTHY such as DEGRADED, ends in unknown.
  const auto& h = c.host_statuses(0);
  if (h.has_health_status()) {
    switch (h.health_status().eds_health_status()) {
      case ::envoy::config::core::v3::HEALTHY:
        return style::Healthy().Render("●");
      case ::envoy::config::core::v3::UNHEALTHY:
        return style::Unhealthy().Render("●");
      default:
        break;
    }
  }
  return style::Unknown().Render("●");
}

// The index in the full sorted list of the visible row i, or -1.
template <class List>
int FullIndex(const List& list, int i, bool internals) {
  if (i < 0) return -1;
  if (internals) return i < list.size() ? i : -1;
  // Counts the rows a rebuild would show until it reaches row i. With .builtin-a, alpha,
  // .builtin-b, beta and i = 1, alpha is visible row 0 and beta matches at k = 3. The skip must
  // stay the same as in RebuildListeners and RebuildClusters, or "enter" opens the wrong entry.
  int visible = 0;
  for (int k = 0; k < list.size(); ++k) {
    if (Internal(list.Get(k).name())) continue;
    if (visible == i) return k;
    ++visible;
  }
  return -1;
}

// Both tables start unfocused. The tabber they are handed to moves the focus, which Enter and View
// read back.
std::shared_ptr<table::Model> NewTable(const std::string& first, const std::string& second) {
  return table::New({table::WithColumns({{first, 0, platform::tui::kLeft}, {second, 0, platform::tui::kRight}}),
                     table::WithStyles(style::ComponentTableStyles()), table::WithFocused(false)});
}

// A heartbeat and some keys ask for reloads; each reload fans out into separate queries whose
// answers come back to Update one by one and fill their own fields. The last listener and cluster
// answers are kept whole, so "enter" can show an entry in full although its row holds just a name
// and one more column.
class proxyScreen final : public Model, public help::Helpful {
 public:
  explicit proxyScreen(Window& w)
      : window_(w),
        tc_(NewTable("Clusters", "Status")),
        tl_(NewTable("Listeners", "Port")),
        tabs_(components::tabber::NewTabber({components::tabber::FromTable(tl_), components::tabber::FromTable(tc_)})) {
  }

  // The first reload fills the screen at once; the heartbeat brings the next one after five
  // seconds.
  Cmd Init() override { return platform::tui::Batch({commands::Reload, commands::Heartbeat(std::chrono::seconds(5))}); }
  std::string Title() override { return "Proxy Status"; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  Cmd OnKey(const KeyMsg& key);
  Cmd Enter();
  void RebuildListeners();
  void RebuildClusters();
  void Finish(table::Model& t, std::vector<table::Row> rows);
  // The width given to each of the two tables: a window of 120 gives 58.
  int Half() const { return window_.Width / 2 - 2; }

  // Held by reference, so the window must outlive the screen.
  Window& window_;
  std::string status_;
  std::string path_;
  int64_t uptime_ = 0;
  std::chrono::nanoseconds rtt_{0};
  bool internals_ = false;
  std::shared_ptr<table::Model> tc_, tl_;
  // Null until the first answer. Internal entries stay in the message even while hidden, so a row
  // number is not an index into it.
  commands::ClustersPtr clusters_;
  commands::ListenersPtr listeners_;
  // Declared after the tables because its initializer reads them, and members are initialized in
  // declaration order.
  std::shared_ptr<components::tabber::Tabber> tabs_;
};

void proxyScreen::Finish(table::Model& t, std::vector<table::Row> rows) {
  const int n = static_cast<int>(rows.size());
  t.SetRows(std::move(rows));
  // Hiding internals can shorten the table under the cursor: on row 3 with two rows left it moves
  // to row 1.
  if (t.Cursor() >= n) t.SetCursor(n - 1);
  t.UpdateViewport();
  t.Align(Half());
}

void proxyScreen::RebuildListeners() {
  std::vector<table::Row> rows;
  // listeners_ must not be null here; Update checks it before the call.
  for (const auto& l : listeners_->listener_statuses()) {
    if (!internals_ && Internal(l.name())) continue;
    rows.push_back({l.name(), PortForListener(l)});
  }
  Finish(*tl_, std::move(rows));
}

void proxyScreen::RebuildClusters() {
  std::vector<table::Row> rows;
  for (const auto& c : clusters_->cluster_statuses()) {
    if (!internals_ && Internal(c.name())) continue;
    rows.push_back({c.name(), ClusterDot(c)});
  }
  Finish(*tc_, std::move(rows));
}

Cmd proxyScreen::Update(const Msg& msg) {
  if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
  if (As<events::ReloadMsg>(msg)) {
    // The four admin queries of one reload share this context; the path lookup takes none.
    const auto ctx = NewReloadContext();
    return platform::tui::Batch({commands::GetEnvoyStatus(ctx), commands::GetEnvoyPath(),
                                 commands::GetEnvoyStatistics(ctx), commands::GetEnvoyClusters(ctx),
                                 commands::GetEnvoyListeners(ctx)});
  }
  // Each heartbeat arms the next one; without that the periodic refresh would stop.
  if (As<commands::HeartbeatMsg>(msg))
    return platform::tui::Batch({commands::Reload, commands::Heartbeat(std::chrono::seconds(5))});
  // Status, path and statistics just store their values for the next View, then the message goes
  // on to the tabs. The listener and cluster answers return early instead.
  if (const auto* m = As<commands::StatusMsg>(msg)) {
    status_ = m->Message;
    rtt_ = m->RTT;
  } else if (const auto* m = As<commands::PathMsg>(msg)) {
    path_ = m->Message;
  } else if (const auto* m = As<commands::StatisticsMsg>(msg)) {
    uptime_ = m->Stats.IntValue("server.uptime");
  } else if (const auto* m = As<commands::ListenersPtr>(msg)) {
    listeners_ = *m;
    // A null answer replaces the stored one but leaves the old rows in the table; "enter" then
    // finds nothing to open.
    if (listeners_) RebuildListeners();
    return {};
  } else if (const auto* m = As<commands::ClustersPtr>(msg)) {
    clusters_ = *m;
    if (clusters_) RebuildClusters();
    return {};
  } else if (const auto* m = As<DisplayJsonMsg>(msg)) {
    return window_.Push(NewJSONViewer(window_, m->Title, m->Content));
  } else if (As<commands::RestartEnvoyMsg>(msg)) {
    return commands::RestartEnvoy(true);
  } else if (const auto* m = As<platform::tui::WindowSizeMsg>(msg)) {
    tl_->Align(m->width / 2 - 2);
    tc_->Align(m->width / 2 - 2);
  }
  return tabs_->Update(msg);
}

Cmd proxyScreen::OnKey(const KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "a") return window_.Push(NewTextScreen(window_, about::AboutEnvoy));
  if (k == "c") return EnvoyJSON("clusters?format=json", "Envoy Clusters");
  if (k == "l") return EnvoyJSON("listeners?format=json", "Envoy Listeners");
  if (k == "g") return EnvoyJSON("config_dump", "Envoy Configuration");
  if (k == "s") return EnvoyJSON("server_info", "Envoy Server Details");
  // A sequence, not a batch, so that the reload follows the configuration update.
  if (k == "x") return platform::tui::Sequence({commands::UpdateEnvoy(), commands::Reload});
  if (k == "r") return commands::RestartEnvoy(false);
  if (k == "p") return window_.Push(NewProxyPickerScreen(window_));
  if (k == "f") return commands::FetchEnvoy();
  if (k == ".") {
    // Flipping the flag changes no row by itself. The reload brings new answers, and their rebuild
    // applies the flag.
    internals_ = !internals_;
    return commands::Reload;
  }
  if (k == "enter") {
    // An empty command, as when there is no row to open, lets the key go on to the tabs.
    if (Cmd c = Enter()) return c;
  }
  return tabs_->Update(key);
}

Cmd proxyScreen::Enter() {
  // Compact from the printer, then two spaces per level (the printer's own whitespace
  // indents by one and starts with an empty line).
  google::protobuf::util::JsonPrintOptions opts;
  std::string json;
  std::string title;
  bool ok = true;
  std::string failure;
  // Leaves its result in json, ok and failure, so both branches below share one error check.
  auto encode = [&](const google::protobuf::Message& m) {
    auto st = google::protobuf::util::MessageToJsonString(m, &json, opts);
    ok = st.ok();
    if (!ok) failure = std::string(st.ToString());
  };
  if (tl_->Focused()) {
    if (!listeners_) return {};
    // The cursor counts visible rows while the message holds internal entries too, so the row is
    // translated first. An empty table or a row past the end gives -1.
    const int i = FullIndex(listeners_->listener_statuses(), tl_->Cursor(), internals_);
    if (i < 0) return {};
    encode(listeners_->listener_statuses(i));
    title = "Listener Status";
  } else if (tc_->Focused()) {
    if (!clusters_) return {};
    const int i = FullIndex(clusters_->cluster_statuses(), tc_->Cursor(), internals_);
    if (i < 0) return {};
    encode(clusters_->cluster_statuses(i));
    title = "Cluster Status";
  } else {
    return {};
  }
  if (!ok) return commands::Error(platform::Error(failure));
  bool cut = false;
  // SIZE_MAX is passed as the limit, and cut is not looked at afterwards.
  return window_.Push(NewJSONViewer(window_, title, IndentCompactJSON(json, SIZE_MAX, cut)));
}

std::string proxyScreen::View() {
  const std::string bar = style::Separator().Render("|");
  std::string left;
  // Until a version is known, its text and the bar after it are left out.
  if (!window_.EnvoyVersion().empty()) left = window_.EnvoyVersion() + " " + bar + " ";
  left += platform::Sprintf("%s %s Up %ds %s %s %s", status_, bar, uptime_, bar, path_, bar);
  const std::string line = components::join::LeftAndRight(window_.Width, left, base::AdminAddress());
  const std::string top =
      platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator(), line});
  // Line breaks, one fewer than the lines of top. With 4 breaks and a window height of 40, each
  // table below gets a height of 33.
  const int n = static_cast<int>(std::count(top.begin(), top.end(), '\n'));

  auto cols = tl_->Columns();
  // The revision is read on each render, so the title follows the xDS server without a message of
  // its own. The columns are copied, changed and set back.
  cols[0].Title = style::Heading().Render(platform::Sprintf("Listeners (rev. %d)", envoy::xds::ListenersVersion()));
  tl_->SetColumns(std::move(cols));
  cols = tc_->Columns();
  cols[0].Title = style::Heading().Render(platform::Sprintf("Clusters (rev. %d)", envoy::xds::ClustersVersion()));
  tc_->SetColumns(std::move(cols));
  // The titles' widths change with the revisions.
  tl_->Align(Half());
  tc_->Align(Half());

  // The heights have to be set before the tables are rendered below.
  tl_->SetHeight(window_.Height - n - 3);
  tc_->SetHeight(window_.Height - n - 3);
  const std::string tables = platform::tui::JoinHorizontal(
      platform::tui::kTop, {style::ComponentTableStyle(tl_->Focused()).Render(tl_->View()),
                            style::ComponentTableStyle(tc_->Focused()).Render(tc_->View())});
  return platform::tui::JoinVertical(platform::tui::kLeft, {top, tables});
}

// These texts bind no keys. The screen's own keys are handled in OnKey, so a change there needs
// one here.
help::Info proxyScreen::HelpInfo() {
  return {"Envoy Proxy Detail",
          "You are currently viewing details of QX's managed Envoy proxy.",
          {help::CommandBack,
           help::CommandQuit,
           {"a", "about Envoy", "Read about how QX uses the Envoy proxy."},
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"x", "update xDS", "Force an Envoy configuration update."},
           {"l", "Envoy listeners", "Display the status of the active Envoy listeners."},
           {"c", "Envoy clusters", "Display the the status of the active Envoy clusters."},
           {"", "", ""},
           {"g", "config", "Display the active Envoy config."},
           {"s", "server details", "Display Envoy server details."},
           {"r", "restart", "Restart Envoy."},
           {"p", "pick a version", "Select and download an alternate version of Envoy."},
           {"", "", ""},
           {"↓/j", "down", "Move down in the selected table."},
           {"↑/k", "up", "Move up in the selected table."},
           {"enter", "expand", "View details of the selected item."},
           {".", "show/hide internals", "Toggle display of internal listeners and clusters."}}};
}

}  // namespace

std::unique_ptr<Model> NewProxyScreen(Window& window) { return std::make_unique<proxyScreen>(window); }

}  // namespace qx::ui::screens
