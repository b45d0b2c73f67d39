// One recorded exchange: its properties over the request and response header tables, the
// full-window header list, the decoded bodies, copying header values and blocking the
// exchange's source address.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/cache/cache.h"
#include "internal/encoders/aes/aes.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/ui/about/about.h"
#include "internal/ui/commands/block_source_address.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/traffic.h"
#include "internal/ui/screens/traffic_body.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/clipboard/clipboard.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace traffic = storage::traffic;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

namespace {

// The bytes of the whole quanta before the first fault of a Base64 text that does not
// decode. Padding can only end a valid text, so validity of whole-quantum prefixes is
// monotone and the longest one is found by bisection.
std::string DecodedBeforeFault(std::string_view text) {
  // Invariant: the first good quanta decode, and the first bad quanta either fail or run past the
  // text, so substr stays in range. For "YWJj!GVm" bad starts at 3; one quantum decodes, two fail,
  // and the result is "abc". A tail shorter than four characters is never tried: "YWJjZA" starts
  // with bad at 2 and also gives "abc".
  size_t good = 0, bad = text.size() / 4 + 1;  // in quanta
  while (bad - good > 1) {
    const size_t mid = (good + bad) / 2;
    if (encoders::aes::Base64Decode(text.substr(0, mid * 4))) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return encoders::aes::Base64Decode(text.substr(0, good * 4)).value_or("");
}

}  // namespace

// Turns the stored header JSON into name and value rows, keeping their order and any duplicates.
// Text that doesn't parse is logged and gives no rows, so callers get an empty table instead of an
// error.
std::vector<table::Row> HeaderRows(std::string_view stored) {
  std::vector<table::Row> rows;
  auto parsed = platform::json::Parse(stored);
  if (!parsed) {
    platform::log::Errorf("%s", parsed.error().message());
    return rows;
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("headers") || !doc["headers"].is_array()) return rows;
  for (const auto& entry : doc["headers"]) {
    // An entry without a string key is skipped on its own; the entries after it still get rows.
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) continue;
    std::string value;
    // The value comes from the Base64 text in raw_value; a plain "value" member is ignored.
    // Without a raw_value string the row stays, with an empty value.
    if (entry.contains("raw_value") && entry["raw_value"].is_string()) {
      const auto& raw = entry["raw_value"].get_ref<const std::string&>();
      auto decoded = encoders::aes::Base64Decode(raw);
      if (decoded) {
        value = *decoded;
      } else {
        platform::log::Errorf("%s", decoded.error().message());
        value = DecodedBeforeFault(raw);
      }
    }
    // Names and values come from recorded traffic, so control characters are removed here, before
    // the text can reach the terminal, the clipboard or a viewer.
    rows.push_back({platform::tui::StripControl(entry["key"].get<std::string>()), platform::tui::StripControl(value)});
  }
  return rows;
}

namespace {

// Payload of the confirmation request. It comes back to trafficItemScreen::Update once the user
// agrees, and its shared pointer keeps the record alive meanwhile.
struct blockIPAddress {
  std::shared_ptr<const traffic::Traffic> item;
};

// The title heads the name column, which tells the two tables apart when they stand side by side.
// Neither starts focused here; the caller picks one.
std::shared_ptr<table::Model> tableForHeaders(const std::string& title, std::string_view stored) {
  return table::New({table::WithColumns({{title, 0, platform::tui::kLeft}, {"Value", 0, platform::tui::kLeft}}),
                     table::WithRows(HeaderRows(stored)), table::WithStyles(style::ComponentTableStyles())});
}

// "2025-03-14 09:26:53.589" in local time.
std::string LongTime(const platform::Time& t) {
  // Integer division cuts to whole milliseconds: 589999999 ns prints as 589, so the last field
  // never needs a fourth digit.
  return platform::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year(), static_cast<int>(t.Month()), t.Day(),
                           t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 1000000);
}

std::string KindName(int64_t kind) {
  switch (kind) {
    case traffic::TrafficCalling:
      return "Calling";
    case traffic::TrafficServing:
      return "Serving";
    case traffic::TrafficIngress:
      return "Ingress";
    default:
      return "Unknown";
  }
}

// Counts line breaks, not lines: a text of three lines without a final break gives 2, which is why
// height sums add one.
int Breaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Copies the value cell of the table's cursor row to the system clipboard, while the key is
// handled; the outcome travels as an alert or the error.
Cmd CopyHeaderValue(const table::Model& t) {
  auto row = t.SelectedRow();
  // Covers an empty table, and also guards the access to the second cell below.
  if (!row || row->size() < 2) return commands::Alert("no value was selected to be copied to the clipboard");
  const std::string& value = (*row)[1];
  if (auto written = platform::clipboard::WriteAll(value); !written) return commands::Error(written.error());
  return commands::Alert("'" + value + "' was copied to the clipboard");
}

// A header row as a two-element JSON array.
std::string HeaderRowJSON(const table::Row& row) {
  platform::json::Writer w(2);
  w.BeginArray();
  for (const auto& cell : row) w.String(cell);
  w.EndArray();
  return w.Take();
}

// Shows one header set over the full window. The stored text is parsed once in the constructor, so
// the view passed in need not outlive that call.
class trafficItemHeadersScreen final : public Model, public help::Helpful {
 public:
  trafficItemHeadersScreen(Window& w, std::string title, std::string_view stored)
      : window_(w), title_(std::move(title)) {
    table_ = table::New({table::WithColumns({{"Name", 0, platform::tui::kLeft}, {"Value", 0, platform::tui::kLeft}}),
                         table::WithRows(HeaderRows(stored)), table::WithFocused(true), table::WithHeight(15),
                         table::WithStyles(style::DefaultTableStyles())});
    table_->Align(window_.Width);
  }
  Cmd Init() override { return {}; }
  std::string Title() override { return title_; }
  Cmd Update(const Msg& msg) override {
    // A resize isn't consumed here: after aligning, the message still goes on to the table.
    if (As<platform::tui::WindowSizeMsg>(msg)) table_->Align(window_.Width);
    if (const auto* key = As<KeyMsg>(msg); key && key->key == "c") return CopyHeaderValue(*table_);
    // The table's update hands back a new state, which is moved into the existing object so that
    // table_ keeps pointing to the same table.
    auto [state, cmd] = table_->Update(msg);
    *table_ = std::move(state);
    return cmd;
  }
  std::string View() override {
    const std::string header = window_.Header(*this);
    // The header takes its breaks plus one rows, and the table gets the rest: with 40 rows and a
    // three-line header, 40 - 2 - 1 = 37. Computed on each draw, so a changed header or window
    // size is picked up.
    table_->SetHeight(window_.Height - Breaks(header) - 1);
    return platform::tui::JoinVertical(platform::tui::kLeft, {header, table_->View()});
  }
  help::Info HelpInfo() override {
    return {"Headers Viewer",
            "You are currently viewing HTTP traffic headers.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"c", "copy value on current line", "Copy value on current line."},
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp}};
  }

 private:
  // Not owned; the window has to outlive the screen.
  Window& window_;
  std::string title_;
  std::shared_ptr<table::Model> table_;
};

// Detail screen of one exchange. The tables are shared with the tabber, which moves the focus
// between them, while this class reads their focus and cursor rows to decide what to copy or open.
class trafficItemScreen final : public Model, public help::Helpful {
 public:
  trafficItemScreen(Window& w, std::shared_ptr<const traffic::Traffic> item)
      : window_(w),
        item_(std::move(item)),
        request_(tableForHeaders("Request Header", item_->RequestHeaders)),
        response_(tableForHeaders("Response Header", item_->ResponseHeaders)) {
    // The request table is also the first tab, so the focus and the tabber's current index agree
    // from the start.
    request_->Focus();
    tabs_ = components::tabber::NewTabber(
        {components::tabber::FromTable(request_), components::tabber::FromTable(response_)});
  }
  Cmd Init() override { return {}; }
  std::string Title() override { return KindName(item_->Kind) + " on " + LongTime(item_->Time); }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  std::string SSHHint();

  Window& window_;
  // Must stay declared before the tables: members are initialised in declaration order, and the
  // tables are built from this record's headers.
  std::shared_ptr<const traffic::Traffic> item_;
  std::shared_ptr<table::Model> request_, response_;
  std::shared_ptr<components::tabber::Tabber> tabs_;
};

// Handles resizes first, then the screen's own keys, then messages sent back by its commands. What
// is left, such as the tab key, goes to the tabber.
Cmd trafficItemScreen::Update(const Msg& msg) {
  if (As<platform::tui::WindowSizeMsg>(msg)) {
    // Half the window for each table, less two columns: at a width of 160 each gets 78.
    request_->Align(window_.Width / 2 - 2);
    response_->Align(window_.Width / 2 - 2);
    return tabs_->Update(msg);
  }
  if (const auto* key = As<KeyMsg>(msg)) {
    const std::string& k = key->key;
    if (k == "a") return window_.Push(NewTextScreen(window_, about::AboutTraffic));
    // Upper case stands for the request and lower case for the response, for headers and bodies
    // alike.
    if (k == "H") return window_.Push(NewTrafficItemHeadersScreen(window_, "Request Headers", item_->RequestHeaders));
    if (k == "h") return window_.Push(NewTrafficItemHeadersScreen(window_, "Response Headers", item_->ResponseHeaders));
    // The decoded body isn't available here yet; it returns as a DisplayJsonMsg or DisplayTextMsg,
    // handled further down.
    if (k == "B") return DisplayBody("request", item_, item_->RequestBody, "Request");
    if (k == "b") return DisplayBody("response", item_, item_->ResponseBody, "Response");
    if (k == "c") return CopyHeaderValue(tabs_->Current() == 0 ? *request_ : *response_);
    // Pressing the key stores nothing. The command asks for confirmation, and the block is made
    // when blockIPAddress arrives below. The lambda holds its own reference to the record, so it
    // doesn't depend on this screen.
    if (k == "x") {
      return [item = item_]() -> Msg {
        return commands::RequestConfirmationMsg{"block this IP address?", blockIPAddress{item}};
      };
    }
    if (k == "enter") {
      // Needs both focus and a cursor row. With an empty focused table neither branch applies and
      // the key falls through to the tabber.
      if (auto row = request_->SelectedRow(); request_->Focused() && row) {
        return window_.Push(NewJSONViewer(window_, "Request Header", HeaderRowJSON(*row)));
      }
      if (auto row = response_->SelectedRow(); response_->Focused() && row) {
        return window_.Push(NewJSONViewer(window_, "Response Header", HeaderRowJSON(*row)));
      }
    }
  }
  // The sequence matters: the block has to be stored before the Envoy update runs, or that update
  // would work from the old list.
  if (const auto* block = As<blockIPAddress>(msg)) {
    return platform::tui::Sequence({commands::BlockSourceAddress(*block->item), commands::UpdateEnvoy()});
  }
  if (const auto* m = As<DisplayJsonMsg>(msg)) return window_.Push(NewJSONViewer(window_, m->Title, m->Content));
  if (const auto* m = As<DisplayTextMsg>(msg)) return window_.Push(NewJSONViewer(window_, m->Title, m->Content));
  return tabs_->Update(msg);
}

// The scp command that fetches the exchange over SSH; empty when it cannot be formed.
std::string trafficItemScreen::SSHHint() {
  auto host = cache::GetSetting("host-name");
  auto port = cache::GetSetting("ssh-port");
  // Both settings are reloaded if either is missing from the cache.
  if (!host || !port) {
    // Taken before the reads, so the values are saved under the generation in force when loading
    // began, not a later one.
    const uint64_t generation = cache::Generation();
    auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "get ssh settings");
    // Nothing is cached on this path, so the next draw tries the database again.
    if (!rx) return "";
    {
      storage::core::ReadOnlyScope scope(*rx);
      // A failed lookup becomes an empty name and is saved as such; the check after this block
      // then drops the hint.
      host = storage::core::GetSetting(*rx, "host-name").value_or("");
    }
    port = std::to_string(storage::core::SSHPortValue());
    cache::SaveSetting("host-name", *host, generation);
    cache::SaveSetting("ssh-port", *port, generation);
  }
  if (host->empty() || port->empty()) return "";
  // With port 2201 and host qx.example, record 42 of my-api gives "scp -P 2201
  // qx.example:traffic/unknown/my-api/42.har ." when its mode name is "unknown".
  return platform::tui::StripControl(
      platform::Sprintf("scp -P %s %s:traffic/%s/%s/%d.har .", *port, *host, item_->ModeName(), item_->Api, item_->Id));
}

std::string trafficItemScreen::View() {
  const auto status = style::StyleForStatus(static_cast<int>(item_->Status));
  const auto& t = *item_;
  std::vector<std::string> lines = {window_.Header(*this), window_.Separator()};
  // Labels are padded to 16 characters so the values line up. The values share the style chosen
  // from the exchange's status and lose their control characters before styling, which adds escape
  // codes of its own.
  auto prop = [&](const char* label, const std::string& value) {
    lines.push_back(style::PropertyName().Render(label) + status.Render(platform::tui::StripControl(value)));
  };
  prop(t.Kind == traffic::TrafficIngress ? "Host:           " : "API:            ", t.Api);
  prop("Request:        ", t.Method + " " + t.Path);
  prop("Status:         ", std::to_string(t.Status));
  prop("Size:           ", std::to_string(t.Size) + " bytes");
  prop("Duration:       ", std::to_string(t.Duration) + " ms");
  prop("Source Address: ", t.SourceAddress);
  if (!t.ContentType.empty()) prop("Content Type:   ", t.ContentType);
  if (!t.Operation.empty()) prop("Operation:      ", t.Operation);
  const std::string top = platform::tui::JoinVertical(platform::tui::kLeft, lines);

  std::string hint;
  // A local user has no need to fetch the file over SSH. For others this may read the settings
  // from the database while drawing.
  if (!window_.Local) {
    if (const std::string cmd = SSHHint(); !cmd.empty()) {
      hint = platform::tui::JoinVertical(platform::tui::kLeft, {style::Command().Render(cmd), window_.Separator()});
    }
  }
  const int hint_height = hint.empty() ? 0 : Breaks(hint) + 1;
  // The tables get what the properties and the hint leave. With 40 rows, 10 breaks in top and a
  // two-line hint, that is 40 - 10 - 2 - 3 = 25. It must be set before the tables are rendered
  // below.
  const int height = window_.Height - Breaks(top) - hint_height - 3;
  request_->SetHeight(height);
  response_->SetHeight(height);
  const std::string tables = platform::tui::JoinHorizontal(
      platform::tui::kTop, {style::ComponentTableStyle(request_->Focused()).Render(request_->View()),
                            style::ComponentTableStyle(response_->Focused()).Render(response_->View())});
  std::vector<std::string> blocks = {top, tables};
  if (!hint.empty()) blocks.push_back(hint);
  return platform::tui::JoinVertical(platform::tui::kLeft, blocks);
}

help::Info trafficItemScreen::HelpInfo() {
  return {"API Traffic Detail",
          "You are currently viewing details of one API transaction.",
          {help::CommandBack,
           help::CommandQuit,
           {"a", "about traffic", "Read about managed network traffic."},
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"H", "request headers", "Display the headers of the request."},
           {"h", "response headers", "Display the headers of the response."},
           {"", "", ""},
           {"B", "request body", "Display the body of the request."},
           {"b", "response body", "Display the body of the response."},
           {"", "", ""},
           {"c", "copy header value on current line", "Copy header value on current line."}}};
}

}  // namespace

std::unique_ptr<Model> NewTrafficItemHeadersScreen(Window& window, std::string title, std::string_view stored) {
  return std::make_unique<trafficItemHeadersScreen>(window, std::move(title), stored);
}

// The record must not be null: the constructor reads its headers at once.
std::unique_ptr<Model> NewTrafficItemScreen(Window& window, std::shared_ptr<const traffic::Traffic> record) {
  return std::make_unique<trafficItemScreen>(window, std::move(record));
}

}  // namespace qx::ui::screens
