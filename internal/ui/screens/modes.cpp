// The mode overviews: the calling APIs, the serving APIs or the ingress hosts (with the
// state of their certificates) above the mode's recent traffic.
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/about/about.h"
#include "internal/ui/commands/certificates.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/components/trafficview/trafficview.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/modes.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

std::string FormatExpiration(const platform::Time& t) {
  static const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string zone;
  const int offset = t.offset();
  if (offset == 0) {
    zone = "UTC";
  } else if (offset == platform::LocalOffset(t.Unix())) {
    const std::time_t secs = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    char buf[16] = {};
    if (localtime_r(&secs, &tm) != nullptr && std::strftime(buf, sizeof buf, "%Z", &tm) > 0) zone = buf;
  }
  if (zone.empty()) {
    const int a = offset < 0 ? -offset : offset;
    zone = platform::Sprintf("%s%02d%02d", offset < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
  }
  return platform::Sprintf("%02d %s %02d %02d:%02d %s", t.Day(), kMonths[(t.Month() + 11) % 12], t.Year() % 100,
                           t.Hour(), t.Minute(), zone);
}

std::string ExpirationCell(const platform::Time& t, const platform::Time& now) {
  const std::string text = FormatExpiration(t);
  if (t.Before(now)) return components::style::StatusError().Render(text);
  if (t.Before(now + std::chrono::seconds(2592000))) return components::style::StatusWarning().Render(text);
  return text;
}

namespace {

namespace core = storage::core;
namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

std::string PluralSuffix(size_t n) { return n == 1 ? "" : "s"; }

std::string Clean(std::string_view s) { return platform::tui::StripControl(s); }

// What a mode changes in the shared overview.
struct Mode {
  std::string title;    // breadcrumb
  std::string heading;  // "→ Calling"
  std::string tag;
  std::string traffic_title;
  std::string traffic_description;
  std::function<Cmd(std::string)> update_traffic;
  std::string reload_label;
  std::string view_label;
  std::string count_format;  // "%d API%s"
  std::string hint_start;    // "To start calling:"
  std::string hint_tail;     // " to add an API to call."
  const components::pages::Page* about;
  std::vector<std::string> columns;
  help::Info help;
};

// The shared overview; each mode supplies its list, rows, keys and further messages.
class ModeScreen : public Model, public help::Helpful {
 public:
  ModeScreen(Window& w, Mode mode, bool align_now) : window_(w), mode_(std::move(mode)) {
    std::vector<table::Column> cols;
    for (const auto& c : mode_.columns) cols.push_back({c, 0, platform::tui::kLeft});
    table_ = table::New({table::WithColumns(std::move(cols)), table::WithStyles(style::ComponentTableStyles()),
                         table::WithFocused(true)});
    traffic_ = components::trafficview::NewTrafficView(mode_.traffic_title, mode_.tag, mode_.update_traffic(mode_.tag));
    tabs_ = components::tabber::NewTabber({components::tabber::FromTable(table_), traffic_});
    if (align_now) table_->Align(window_.Width - 2);
  }

  Cmd Init() override { return platform::tui::Batch({commands::Reload, traffic_->Init()}); }
  std::string Title() override { return mode_.title; }
  help::Info HelpInfo() override { return mode_.help; }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
    if (As<events::ReloadMsg>(msg)) return Reload(msg);
    if (As<events::NewTrafficMsg>(msg) || As<commands::UpdateTrafficMsg>(msg)) return traffic_->Update(msg);
    if (const auto* push = As<commands::PushTrafficItemMsg>(msg)) {
      return window_.Push(NewTrafficItemScreen(window_, push->Item));
    }
    if (const auto* size = As<platform::tui::WindowSizeMsg>(msg)) {
      table_->Align(window_.Width - 2);
      traffic_->Update(platform::tui::WindowSizeMsg{size->width, window_.BottomTableHeight()});
      return {};
    }
    if (auto handled = OnMessage(msg)) return *handled;
    return tabs_->Update(msg);
  }

  std::string View() override {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), mode_.view_label);
    if (!rx) return rx.error().message();
    core::ReadOnlyScope scope(*rx);
    const std::string top =
        platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator(), TitleLine(*rx)});
    if (Count() == 0) {
      const std::string hint = platform::tui::JoinVertical(
          platform::tui::kLeft, {style::Regular().Render(mode_.hint_start),
                                 style::Regular().Render("1. Press ") + style::KeyHelpKey().Render("n") +
                                     style::Regular().Render(mode_.hint_tail)});
      return platform::tui::JoinVertical(
          platform::tui::kLeft,
          {top, window_.Separator(), "", platform::tui::PlaceHorizontal(window_.Width, platform::tui::kCenter, hint)});
    }
    const auto [upper, lower] = window_.SplitTableHeights(top);
    table_->SetHeight(upper - 2);
    traffic_->SetHeight(lower - 2);
    return platform::tui::JoinVertical(
        platform::tui::kLeft,
        {top, style::ComponentTableStyle(table_->Focused()).Render(table_->View()), traffic_->View()});
  }

 protected:
  // Reads the mode's list and builds the rows; an error leaves the rows as they were.
  virtual platform::Result<std::vector<table::Row>> Load(core::Rx& rx) = 0;
  virtual size_t Count() const = 0;
  virtual std::string TitleLine(core::Rx&) {
    return platform::tui::JoinHorizontal(
        platform::tui::kTop,
        {style::Heading().Render(mode_.heading), style::Separator().Render(" | "),
         style::Regular().Render(platform::Sprintf(mode_.count_format, Count(), PluralSuffix(Count())))});
  }
  // The screen for the entity on row `row` (within the list).
  virtual std::unique_ptr<Model> Open(size_t row) = 0;
  // The mode's own keys; none when the key is not one of them.
  virtual std::unique_ptr<Model> ScreenForKey(const std::string& key) = 0;
  virtual std::optional<Cmd> OnMessage(const Msg&) { return std::nullopt; }

  Cmd Reload(const Msg& msg) {
    Cmd view = traffic_->Update(msg);
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), mode_.reload_label);
    if (!rx) return commands::Error(rx.error());
    core::ReadOnlyScope scope(*rx);
    auto rows = Load(*rx);
    if (!rows) return commands::Error(rows.error());
    const int n = static_cast<int>(rows->size());
    table_->SetRows(std::move(*rows));
    if (table_->Cursor() >= n) table_->SetCursor(n - 1);
    table_->Align(window_.Width - 2);
    return view;
  }

  Cmd OnKey(const KeyMsg& key) {
    const std::string& k = key.key;
    if (k == "a") return window_.Push(NewTextScreen(window_, *mode_.about));
    if (k == "t") {
      return window_.Push(
          NewTrafficScreen(window_, mode_.traffic_description, mode_.tag, mode_.update_traffic(mode_.tag)));
    }
    if (auto screen = ScreenForKey(k)) return window_.Push(std::move(screen));
    if (k == "enter" && tabs_->Current() == 0) {
      const int cursor = table_->Cursor();
      if (cursor >= 0 && static_cast<size_t>(cursor) < Count()) return window_.Push(Open(static_cast<size_t>(cursor)));
    }
    return tabs_->Update(key);
  }

  Window& window_;
  Mode mode_;
  std::shared_ptr<table::Model> table_;
  std::shared_ptr<components::trafficview::TrafficView> traffic_;
  std::shared_ptr<components::tabber::Tabber> tabs_;
};

template <class T>
void SortByPort(std::vector<T>& list) {
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.Port.value_or(0) < b.Port.value_or(0); });
}

class callingScreen final : public ModeScreen {
 public:
  explicit callingScreen(Window& w)
      : ModeScreen(w,
                   {"→",
                    "→ Calling",
                    "calling",
                    "Calling Traffic",
                    "calling traffic",
                    commands::UpdateCallingTraffic,
                    "screens calling reload",
                    "screens calling",
                    "%d API%s",
                    "To start calling:",
                    " to add an API to call.",
                    &about::AboutCalling,
                    {"Port", "Target API", "Endpoint"},
                    {"QX Calling Mode",
                     "You are currently viewing the overview of QX's Calling Mode.",
                     {help::CommandBack,
                      help::CommandQuit,
                      {"a", "about calling", "Read about QX's Calling Mode."},
                      help::CommandHelp,
                      help::CommandCompact,
                      {"", "", ""},
                      {"e", "edit calling mode", "Configure Calling Mode."},
                      {"n", "add a new API", "Add a new API."},
                      {"t", "traffic", "View recent calling traffic."},
                      {"", "", ""},
                      {"s", "manage calling secrets", "Manage secrets used to make API requests."},
                      {"", "", ""},
                      help::CommandMoveDown,
                      help::CommandMoveUp,
                      help::CommandExpand}}},
                   true) {}

 private:
  platform::Result<std::vector<table::Row>> Load(core::Rx& rx) override {
    auto list = core::ListReadableCallingApis(rx);
    if (!list) return std::unexpected(list.error());
    apis_ = std::move(*list);
    SortByPort(apis_);
    std::vector<table::Row> rows;
    for (const auto& a : apis_) {
      rows.push_back({std::to_string(a.Port.value_or(0)), Clean(a.Name.value_or("")), Clean(a.Target)});
    }
    return rows;
  }
  size_t Count() const override { return apis_.size(); }
  std::unique_ptr<Model> Open(size_t row) override { return NewCallingApiScreen(window_, apis_[row]); }
  std::unique_ptr<Model> ScreenForKey(const std::string& k) override {
    if (k == "e") return NewCallingConfigScreen(window_);
    if (k == "n") return NewCallingApiFormScreen(window_, std::nullopt);
    if (k == "s") return NewCallingSecretsScreen(window_);
    return nullptr;
  }

  std::vector<config::CallingApi> apis_;
};

class servingScreen final : public ModeScreen {
 public:
  explicit servingScreen(Window& w)
      : ModeScreen(w,
                   {"←",
                    "← Serving",
                    "serving",
                    "Serving Traffic",
                    "serving traffic",
                    commands::UpdateServingTraffic,
                    "screens serving reload",
                    "screens serving view",
                    "%d API%s",
                    "To start serving:",
                    " to add an API backend.",
                    &about::AboutServing,
                    {"Port", "Backend"},
                    {"QX Serving Mode",
                     "You are currently viewing the overview of QX's Serving Mode.",
                     {help::CommandBack,
                      help::CommandQuit,
                      {"a", "about serving", "Read about QX's Serving Mode."},
                      help::CommandHelp,
                      help::CommandCompact,
                      {"", "", ""},
                      {"e", "edit serving mode", "Configure Serving Mode."},
                      {"n", "add a new service", "Add a new service."},
                      {"t", "traffic", "View recent serving traffic."},
                      {"", "", ""},
                      help::CommandMoveDown,
                      help::CommandMoveUp,
                      help::CommandExpand}}},
                   false) {}

 private:
  platform::Result<std::vector<table::Row>> Load(core::Rx& rx) override {
    auto list = core::ListReadableServingApis(rx);
    if (!list) return std::unexpected(list.error());
    apis_ = std::move(*list);
    SortByPort(apis_);
    std::vector<table::Row> rows;
    for (const auto& a : apis_) rows.push_back({std::to_string(a.Port.value_or(0)), Clean(a.Backend)});
    return rows;
  }
  size_t Count() const override { return apis_.size(); }
  std::unique_ptr<Model> Open(size_t row) override { return NewServingApiScreen(window_, apis_[row]); }
  std::unique_ptr<Model> ScreenForKey(const std::string& k) override {
    if (k == "e") return NewServingConfigScreen(window_);
    if (k == "n") return NewServingApiFormScreen(window_, std::nullopt);
    return nullptr;
  }

  std::vector<config::ServingApi> apis_;
};

class ingressScreen final : public ModeScreen {
 public:
  explicit ingressScreen(Window& w)
      : ModeScreen(w,
                   {"↕",
                    "↕ Ingress",
                    "ingress",
                    "Ingress Traffic",
                    "ingress traffic",
                    commands::UpdateIngressTraffic,
                    "screen ingress reload",
                    "screens ingress",
                    "%d Host%s",
                    "To start ingress:",
                    " to add a host.",
                    &about::AboutIngress,
                    {"Host", "Name", "Backend", "Certificate CA", "Expiration"},
                    {"QX Ingress Mode",
                     "You are currently viewing the overview of QX's Ingress Mode.",
                     {help::CommandBack,
                      help::CommandQuit,
                      {"a", "about ingress", "Read about QX's Ingress Mode."},
                      help::CommandHelp,
                      help::CommandCompact,
                      {"", "", ""},
                      {"e", "edit ingress mode", "Configure Ingress Mode."},
                      {"n", "add a new host", "Add a new ingress host."},
                      {"t", "traffic", "View recent ingress traffic."},
                      {"b", "blocks", "View blocked IP addresses."},
                      {"", "", ""},
                      {"r", "read tls credentials", "Read TLS credentials from a file."},
                      {"w", "write tls credentials", "Write TLS credentials to a file."},
                      {"", "", ""},
                      {"↓/j", "down", "Move down in the selected table."},
                      {"↑/k", "up", "Move up in the selected table."},
                      {"enter", "expand", "View details of the selected item."}}}},
                   true) {}

  Cmd Init() override { return platform::tui::Batch({commands::Reload, commands::CheckCertificateStatus()}); }

 private:
  platform::Result<std::vector<table::Row>> Load(core::Rx& rx) override {
    auto list = core::ListReadableIngressHosts(rx);
    if (!list) return std::unexpected(list.error());
    hosts_ = std::move(*list);
    const auto now = platform::Time::Now();
    std::vector<table::Row> rows;
    for (const auto& h : hosts_) {
      const auto authority = authorities_.find(h.Id);
      const auto expiration = expirations_.find(h.Id);
      rows.push_back({Clean(h.Id), Clean(h.Name.value_or("")), Clean(h.Backend),
                      authority == authorities_.end() ? "" : Clean(authority->second),
                      ExpirationCell(expiration == expirations_.end() ? platform::Time() : expiration->second, now)});
    }
    return rows;
  }
  size_t Count() const override { return hosts_.size(); }
  std::string TitleLine(core::Rx& rx) override {
    const std::string sep = style::Separator().Render(" | ");
    return platform::tui::JoinHorizontal(
        platform::tui::kTop,
        {style::Heading().Render("↕ Ingress"), sep,
         style::Regular().Render(platform::Sprintf("%d Host%s", Count(), PluralSuffix(Count()))), sep,
         style::Regular().Render("HTTP ") +
             style::StatusNormal().Render(std::to_string(core::PortValue(rx, "http-port"))),
         sep,
         style::Regular().Render("HTTPS ") +
             style::StatusNormal().Render(std::to_string(core::PortValue(rx, "https-port")))});
  }
  std::unique_ptr<Model> Open(size_t row) override { return NewIngressHostScreen(window_, hosts_[row]); }
  std::unique_ptr<Model> ScreenForKey(const std::string& k) override {
    if (k == "e") return NewIngressConfigScreen(window_);
    if (k == "n") return NewIngressHostFormScreen(window_, std::nullopt);
    if (k == "b") return NewIngressBlocksScreen(window_);
    if (k == "r") {
      return NewFilePickerForReadingScreen(window_, "^.*\\.hcl$", "Choose a credentials file (.hcl) to load.", "");
    }
    if (k == "w") {
      return NewFilePickerForWritingScreen(window_, std::nullopt, "credentials.hcl",
                                           "Choose a location to write the credentials.", "");
    }
    return nullptr;
  }
  std::optional<Cmd> OnMessage(const Msg& msg) override {
    if (const auto* status = As<commands::CertificateStatusMsg>(msg)) {
      authorities_ = status->Authorities;
      expirations_ = status->Expirations;
      return Cmd(commands::Reload);
    }
    if (const auto* pick = As<commands::PickFileForReadingMsg>(msg)) return commands::ReadCredentials(pick->File);
    if (const auto* pick = As<commands::PickFileForWritingMsg>(msg)) {
      return WriteOrConfirmOverwrite(window_, pick->File, commands::WriteCredentials(pick->File, ""));
    }
    if (const auto* confirm = As<commands::ConfirmWriteMsg>(msg)) return commands::WriteCredentials(confirm->File, "");
    return std::nullopt;
  }

  std::vector<config::IngressHost> hosts_;
  std::map<std::string, std::string> authorities_;
  std::map<std::string, platform::Time> expirations_;
};

}  // namespace

std::unique_ptr<Model> NewCallingScreen(Window& window) { return std::make_unique<callingScreen>(window); }
std::unique_ptr<Model> NewServingScreen(Window& window) { return std::make_unique<servingScreen>(window); }
std::unique_ptr<Model> NewIngressScreen(Window& window) { return std::make_unique<ingressScreen>(window); }

}  // namespace qx::ui::screens
