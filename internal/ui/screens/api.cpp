// The API and operation screens of the calling and serving modes: one API with its
// operations and traffic, and one operation with its curl command line and traffic.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "internal/ui/commands/apis.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/openapi.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/components/trafficview/trafficview.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/clipboard/clipboard.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace tabber = components::tabber;
namespace trafficview = components::trafficview;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

// Used on names, ids and paths before they are styled for display; lookups, tags and storage calls
// take the raw value.
std::string Clean(std::string_view s) { return platform::tui::StripControl(s); }

// What differs between the calling and the serving mode.
template <class Api>
struct Mode;

// The two specialisations offer the same member names, because ApiScreen and OperationScreen reach
// everything specific to a mode through them. A member that one of them lacks stops the build as
// soon as a screen for that mode uses it.
template <>
struct Mode<config::CallingApi> {
  using OperationsMsg = commands::UpdateCallingApiOperationsMsg;
  using OperationMsg = commands::UpdateCallingApiOperationMsg;
  // Starts the traffic tag, as in "calling-" plus the API's id, so a calling and a serving API
  // with the same id keep separate tags.
  static constexpr const char* kPrefix = "calling";
  // Heads the traffic panel inside a screen; the description below it is given to the separate
  // traffic screen opened with "t".
  static constexpr const char* kTrafficTitle = "Calling Traffic for ";
  static constexpr const char* kTrafficDescription = "calling traffic for ";
  // Names the read-only connection that ApiScreen opens on each reload. kOperationLabel names the
  // transaction that deletes an operation.
  static constexpr const char* kReloadLabel = "screens calling api reload";
  static constexpr const char* kOperationLabel = "screens calling api operation";
  // Label of the property shown beside the port; Second supplies its value.
  static constexpr const char* kSecondName = "Endpoint";
  static const std::string& Second(const config::CallingApi& a) { return a.Target; }
  // With two arguments the scope is the whole API, with three a single operation. The tag comes
  // back in the answer, and the traffic panel uses it to tell its own records from those of
  // another scope.
  static Cmd Traffic(std::string tag, std::string api) { return commands::UpdateCallingTrafficWithApi(tag, api); }
  static Cmd Traffic(std::string tag, std::string api, std::string op) {
    return commands::UpdateCallingTrafficWithApiOperation(tag, api, op);
  }
  static auto Get(core::Rx& rx, std::string_view id) { return core::GetCallingApi(rx, id); }
  static Cmd Operations(std::string id) { return commands::UpdateCallingApiOperations(std::move(id)); }
  static Cmd Operation(std::string id, std::string op) {
    return commands::UpdateCallingApiOperation(std::move(id), std::move(op));
  }
  // Runs inside the caller's transaction and leaves beginning and committing to it.
  static platform::Status DeleteOperation(core::Tx& tx, const config::CallingApi& a, std::string_view op) {
    return core::DeleteCallingApiOperationForApi(tx, a, op);
  }
  static std::unique_ptr<Model> Form(Window& w, const config::CallingApi& a) { return NewCallingApiFormScreen(w, a); }
  // The operation is optional because "n" opens the form with none, while "e" passes the one being
  // shown.
  static std::unique_ptr<Model> OperationForm(Window& w, const config::CallingApi& a,
                                              std::optional<config::ApiOperation> op) {
    return NewCallingApiOperationFormScreen(w, a, std::move(op));
  }
  // The keys named here are handled in ApiScreen::OnKey or by the tabs it falls back to, so a
  // change of key has to be made in both places.
  static help::Info ApiHelp() {
    return {"QX Calling API",
            "You are currently viewing details of an API that QX is configured to call.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"t", "traffic", "View recent traffic for this API."},
             {"e", "edit", "Edit this API."},
             {"delete", "delete", "Delete this API."},
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp,
             help::CommandExpand}};
  }
  // Describes the keys of OperationScreen::OnKey; "c" and "t" must stay in step with it.
  static help::Info OperationHelp() {
    return {"QX Calling API Operation",
            "You are currently viewing details of an API operation.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"t", "traffic", "View recent traffic for this API operation."},
             {"c", "copy curl command", "Copy a curl command for calling this operation."}}};
  }
};

// Takes a plain operation in OperationForm, unlike the calling mode: the key that opens an empty
// form is compiled for calling APIs alone.
template <>
struct Mode<config::ServingApi> {
  using OperationsMsg = commands::UpdateServingApiOperationsMsg;
  using OperationMsg = commands::UpdateServingApiOperationMsg;
  static constexpr const char* kPrefix = "serving";
  static constexpr const char* kTrafficTitle = "Serving Traffic for ";
  static constexpr const char* kTrafficDescription = "serving traffic for ";
  static constexpr const char* kReloadLabel = "screens serving api reload";
  static constexpr const char* kOperationLabel = "screens serving api operation";
  static constexpr const char* kSecondName = "Backend";
  // A serving API shows its backend where a calling API shows its target.
  static const std::string& Second(const config::ServingApi& a) { return a.Backend; }
  static Cmd Traffic(std::string tag, std::string api) { return commands::UpdateServingTrafficWithApi(tag, api); }
  static Cmd Traffic(std::string tag, std::string api, std::string op) {
    return commands::UpdateServingTrafficWithApiOperation(tag, api, op);
  }
  static auto Get(core::Rx& rx, std::string_view id) { return core::GetServingApi(rx, id); }
  static Cmd Operations(std::string id) { return commands::UpdateServingApiOperations(std::move(id)); }
  static Cmd Operation(std::string id, std::string op) {
    return commands::UpdateServingApiOperation(std::move(id), std::move(op));
  }
  // The operation is found by the API together with the operation's id, and the change belongs to
  // the caller's transaction.
  static platform::Status DeleteOperation(core::Tx& tx, const config::ServingApi& a, std::string_view op) {
    return core::DeleteServingApiOperationForApi(tx, a, op);
  }
  static std::unique_ptr<Model> Form(Window& w, const config::ServingApi& a) { return NewServingApiFormScreen(w, a); }
  static std::unique_ptr<Model> OperationForm(Window& w, const config::ServingApi& a, config::ApiOperation op) {
    return NewServingApiOperationFormScreen(w, a, std::move(op));
  }
  static help::Info ApiHelp() {
    return {"QX Serving API",
            "You are currently viewing details of an API that QX is configured for serving.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"t", "traffic", "View recent traffic for this service."},
             {"e", "edit", "Edit this API."},
             {"delete", "delete", "Delete this API."},
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp,
             help::CommandExpand}};
  }
  static help::Info OperationHelp() {
    return {"QX Serving API Operation",
            "You are currently viewing details of an API operation.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"t", "traffic", "View recent traffic for this API operation."},
             {"c", "copy curl command", "Copy a curl command for serving this operation."}}};
  }
};

// A shell word for `s`: as it is when it holds only characters that no shell treats
// specially, else in single quotes, so a path or method from a document cannot add
// commands to a pasted command line.
std::string ShellWord(std::string_view s) {
  // An empty string is not plain, since it would vanish from the command line; it comes out as ''.
  // The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text
  // can have as char.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The curl command line that calls `operation` through the API's local port.
std::string CurlCommand(uint32_t port, const config::ApiOperation& operation) {
  // The path follows the port directly and has to bring its own leading slash.
  const std::string url = platform::Sprintf("http://%s:%d%s", system::process::Hostname(), port, operation.Path);
  // The URL is quoted as one word. A path such as /v1/{id} has braces, so the whole URL goes into
  // single quotes, while /v1/items needs none.
  return platform::Sprintf("curl %s -X %s", ShellWord(url), ShellWord(operation.Method));
}

// Shows one API with its operations above and its traffic below. api_ and operations_ hold the
// state last read: a reload reads the API again directly and starts a listing, whose answer
// arrives later as an OperationsMsg. The operations table, the traffic panel and the tabber are
// shared objects, so keys sent through the tabs change what View draws.
template <class Api>
class ApiScreen final : public Model, public help::Helpful {
  using M = Mode<Api>;

 public:
  // Members are initialised in the order of their declaration, and the later ones depend on the
  // earlier: tag_ reads api_, traffic_ uses both, and tabs_ takes the finished table and panel.
  // Moving a declaration can therefore break this constructor. The table comes first in the tabs,
  // which makes it index 0.
  ApiScreen(Window& w, Api api)
      : window_(w),
        api_(std::move(api)),
        tag_(std::string(M::kPrefix) + "-" + api_.Id),
        table_(table::New({table::WithColumns({{"Operation", 20, platform::tui::kLeft},
                                               {"Verb", 10, platform::tui::kLeft},
                                               {"Path", 40, platform::tui::kLeft}}),
                           table::WithStyles(style::ComponentTableStyles())})),
        traffic_(trafficview::NewTrafficView(M::kTrafficTitle + Clean(api_.Name.value_or("")), tag_,
                                             M::Traffic(tag_, api_.Id))),
        tabs_(tabber::NewTabber({tabber::FromTable(table_), traffic_})) {}

  Cmd Init() override { return platform::tui::Batch({commands::Reload, commands::Reload}); }
  std::string Title() override { return Clean(api_.Name.value_or("")); }
  help::Info HelpInfo() override { return M::ApiHelp(); }

  // Data messages are matched by type and go to their owner whichever part has the focus. Keys go
  // to OnKey, and what is left over goes to the tabs.
  Cmd Update(const Msg& msg) override {
    if (As<events::ReloadMsg>(msg)) return Reload(msg);
    if (const auto* m = As<typename M::OperationsMsg>(msg)) {
      // The rows are built in the same order as operations_, so the table's cursor indexes both.
      // The rows hold cleaned text, whereas operations_ keeps the raw values that later lookups
      // need.
      operations_ = m->Operations;
      std::vector<table::Row> rows;
      for (const auto& op : operations_) rows.push_back({Clean(op.Id), Clean(op.Method), Clean(op.Path)});
      table_->SetRows(std::move(rows));
      table_->UpdateViewport();
      // Comes after SetRows because the column widths depend on the contents; two columns are left
      // for the frame.
      table_->Align(window_.Width - 2);
      return {};
    }
    if (const auto* pick = As<commands::PickFileForReadingMsg>(msg)) {
      if constexpr (kCalling) {
        // The tag is the one given to the file picker under "i". A file picked for another purpose
        // goes on to the tabs.
        if (pick->Tag == "openapi") return commands::ReadOpenAPI(pick->File, api_);
      }
      return tabs_->Update(msg);
    }
    // Sent by the confirmation screen opened under "delete". It names no API, so it stands for the
    // one on this screen.
    if (As<commands::ConfirmDeletionMsg>(msg)) return Delete();
    // Sent straight to the panel, so the traffic list stays current while the operations table has
    // the focus.
    if (As<events::NewTrafficMsg>(msg) || As<commands::UpdateTrafficMsg>(msg)) return traffic_->Update(msg);
    if (const auto* push = As<commands::PushTrafficItemMsg>(msg)) {
      return window_.Push(NewTrafficItemScreen(window_, push->Item));
    }
    if (const auto* json = As<DisplayJsonMsg>(msg))
      return window_.Push(NewJSONViewer(window_, json->Title, json->Content));
    if (const auto* size = As<platform::tui::WindowSizeMsg>(msg)) {
      table_->Align(window_.Width - 2);
      // The panel takes its width from here; the height is set again in View, once the space left
      // under the heading is known.
      traffic_->Update(platform::tui::WindowSizeMsg{size->width, size->height});
      return {};
    }
    if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
    return tabs_->Update(msg);
  }

  // Drawing also lays out: the heading is rendered first, because the heights of the table and the
  // panel are split from what it leaves, and both heights must be set before their views are
  // rendered.
  std::string View() override {
    auto name = [](const char* s) { return style::PropertyName().Render(s); };
    auto value = [](const std::string& s) { return style::PropertyValue().Render(s); };
    // A protocol that is unset and one that is empty both show as "default"; a missing port shows
    // as 0.
    const std::string protocol = api_.Protocol && !api_.Protocol->empty() ? Clean(*api_.Protocol) : "default";
    const std::string line = platform::tui::JoinHorizontal(
        platform::tui::kTop, {name("Port"), value(std::to_string(api_.Port.value_or(0))), name(M::kSecondName),
                              value(Clean(M::Second(api_))), name("Protocol"), value(protocol)});
    const std::string top =
        platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator(), line});
    const auto [upper, lower] = window_.SplitTableHeights(top);
    table_->SetHeight(upper - 2);
    traffic_->SetHeight(lower - 2);
    return platform::tui::JoinVertical(
        platform::tui::kLeft,
        {top, style::ComponentTableStyle(table_->Focused()).Render(table_->View()), traffic_->View()});
  }

 private:
  // Tested with if constexpr, so code that needs a calling API is not compiled for the serving
  // screen.
  static constexpr bool kCalling = std::is_same_v<Api, config::CallingApi>;

  // Reads the API again and starts a new listing of its operations. When the connection or the
  // read fails, the error alone is returned and api_ keeps its earlier value.
  Cmd Reload(const Msg& msg) {
    Cmd view = traffic_->Update(msg);
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), M::kReloadLabel);
    if (!rx) return commands::Error(rx.error());
    platform::Result<Api> read;
    {
      // The inner block ends the read scope before the result is used; read is declared outside so
      // that it outlives the scope.
      core::ReadOnlyScope scope(*rx);
      read = M::Get(*rx, api_.Id);
    }
    if (!read) return commands::Error(read.error());
    api_ = *std::move(read);
    // The listing goes by the id just read. It and the traffic refresh do not depend on each
    // other, so they are batched and may finish in either order.
    return platform::tui::Batch({view, UnlessDeleted(M::Operations(api_.Id))});
  }

  // A listing still running when the API is deleted (the confirmation's pop starts one)
  // would read an API that is gone: its answer is dropped.
  Cmd UnlessDeleted(Cmd cmd) const {
    // Captures the shared flag and not this, because the command can still be running after the
    // screen is gone. The flag is tested after cmd has run, so a deletion during the listing is
    // noticed too; the answer is then replaced by an empty message, even if it was an error.
    return [cmd = std::move(cmd), deleted = deleted_]() -> Msg {
      Msg m = cmd();
      if (deleted->load()) return {};
      return m;
    };
  }

  Cmd Delete() {
    // Set before the deletion starts, so that listings already under way are silenced as well.
    deleted_->store(true);
    if constexpr (kCalling) {
      Cmd pop = window_.Pop();
      // Run strictly one after the other: the reload at the end must find the API deleted and the
      // screen beneath on top.
      return platform::tui::Sequence({commands::DeleteCallingApi(api_), pop, commands::Reload});
    } else {
      core::TxStep failed{};
      // The serving API is deleted here, within this call, and not by a returned command. The
      // screen is popped after success; on failure it stays open and the error is shown.
      auto deleted = core::WithTx(
          platform::Context::Background(), "screens serving api delete",
          [&](core::Tx& tx) { return core::DeleteServingApi(tx, api_.Id); }, &failed);
      if (!deleted) {
        if (failed != core::TxStep::kBegin) deleted_->store(false);
        return commands::Error(deleted.error());
      }
      Cmd pop = window_.Pop();
      return platform::tui::Sequence({pop, commands::Reload});
    }
  }

  // Handles the screen's own keys first and passes the rest to the tabs, where movement and the
  // change of focus are dealt with. A key tested here therefore never reaches the table or the
  // panel unless its condition fails.
  Cmd OnKey(const KeyMsg& key) {
    const std::string& k = key.key;
    if (k == "e") return window_.Push(M::Form(window_, api_));
    // On a serving screen "n", "s" and "i" have no meaning of their own and fall through to the
    // tabs.
    if constexpr (kCalling) {
      if (k == "n") return window_.Push(M::OperationForm(window_, api_, std::nullopt));
      if (k == "s") return commands::SortCallingApiOperations(api_.Id);
      if (k == "i") {
        return window_.Push(
            NewFilePickerForReadingScreen(window_, std::nullopt, "Choose an OpenAPI file to load.", "openapi"));
      }
    }
    if (k == "t") {
      // Uses the same tag and the same query as the panel on this screen, so both show the same
      // scope.
      return window_.Push(NewTrafficScreen(window_, M::kTrafficDescription + Clean(api_.Name.value_or("")), tag_,
                                           M::Traffic(tag_, api_.Id)));
    }
    // While the traffic panel has the focus, "enter" is left to the tabs, so it can open a record
    // instead of an operation.
    if (k == "enter" && tabs_->Current() == 0) {
      const int cursor = table_->Cursor();
      // The cursor is -1 while there are no rows, so it is checked before it is turned into an
      // index.
      if (cursor >= 0 && static_cast<size_t>(cursor) < operations_.size()) {
        return window_.Push(NewOperationScreen(window_, api_, operations_[static_cast<size_t>(cursor)]));
      }
    }
    if (k == "delete") {
      // Nothing is deleted yet: the message handed over here comes back to Update once the
      // operator confirms.
      return window_.Push(NewConfirmationScreen(
          window_, "Are you sure that you want to delete this API? There is no undo.", commands::ConfirmDeletionMsg{}));
    }
    return tabs_->Update(key);
  }

  // Only declared here, because its body needs OperationScreen, which is defined further down.
  static std::unique_ptr<Model> NewOperationScreen(Window& w, const Api& api, const config::ApiOperation& op);

  // A reference, so the window must outlive the screen.
  Window& window_;
  Api api_;
  std::vector<config::ApiOperation> operations_;
  std::shared_ptr<std::atomic<bool>> deleted_ = std::make_shared<std::atomic<bool>>(false);  // shared with listings
  // Fixed when the screen is built, since the traffic panel compares incoming answers with its own
  // copy.
  std::string tag_;
  std::shared_ptr<table::Model> table_;
  std::shared_ptr<trafficview::TrafficView> traffic_;
  std::shared_ptr<tabber::Tabber> tabs_;
};

// Shows one operation with its curl command and its traffic. It keeps its own copies of the API
// and the operation, and a reload replaces both through an OperationMsg. The traffic panel is the
// single tab.
template <class Api>
class OperationScreen final : public Model, public help::Helpful {
  using M = Mode<Api>;

 public:
  // The tag adds the operation's id to the API's, as in "calling-" + API id + "-" + operation id,
  // which keeps this traffic apart from that of the whole API. As in ApiScreen, the order of the
  // member declarations matters here.
  OperationScreen(Window& w, Api api, config::ApiOperation op)
      : window_(w),
        api_(std::move(api)),
        operation_(std::move(op)),
        tag_(std::string(M::kPrefix) + "-" + api_.Id + "-" + operation_.Id),
        traffic_(trafficview::NewTrafficView(M::kTrafficTitle + Clean(operation_.Id), tag_,
                                             M::Traffic(tag_, api_.Id, operation_.Id))),
        tabs_(tabber::NewTabber({traffic_})) {}

  Cmd Init() override { return platform::tui::Batch({commands::Reload, commands::Reload}); }
  std::string Title() override { return Clean(operation_.Id); }
  help::Info HelpInfo() override { return M::OperationHelp(); }

  Cmd Update(const Msg& msg) override {
    if (As<events::ReloadMsg>(msg)) {
      Cmd view = traffic_->Update(msg);
      // One after the other: the traffic refresh first, then the read of the operation by the two
      // ids, which answers with an OperationMsg.
      return platform::tui::Sequence({view, M::Operation(api_.Id, operation_.Id)});
    }
    if (const auto* m = As<typename M::OperationMsg>(msg)) {
      // Both are replaced together, because the command line takes its port from the API and its
      // path and method from the operation.
      api_ = m->Api;
      operation_ = m->Operation;
      return {};
    }
    if (As<commands::ConfirmDeletionMsg>(msg)) return Delete();
    if (As<events::NewTrafficMsg>(msg) || As<commands::UpdateTrafficMsg>(msg)) return traffic_->Update(msg);
    if (const auto* push = As<commands::PushTrafficItemMsg>(msg)) {
      return window_.Push(NewTrafficItemScreen(window_, push->Item));
    }
    if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
    return tabs_->Update(msg);
  }

  // The labels are padded to the 11 characters of "Description", so the values line up. The
  // command is cleaned for display, while "c" copies it as built.
  std::string View() override {
    auto name = [](const char* s) { return style::PropertyName().Render(s); };
    auto value = [](const std::string& s) { return style::PropertyValue().Render(s); };
    auto line = [](std::vector<std::string> parts) {
      return platform::tui::JoinHorizontal(platform::tui::kTop, parts);
    };
    const std::string top = platform::tui::JoinVertical(
        platform::tui::kLeft,
        {window_.Header(*this), window_.Separator(), line({name("Operation  "), value(Clean(operation_.Id))}),
         line({name("Description"), value(Clean(operation_.Description.value_or("")))}),
         line({name("HTTP       "), value(Clean(operation_.Method)), value(Clean(operation_.Path))}),
         line({name("Command    "), value(Clean(Command()))})});
    // A text with n line breaks has n + 1 lines. With 7 breaks in a window of 40 lines the heading
    // takes 8, and the panel is given 40 - 7 - 1 = 32, its frame included. This is worked out on
    // every draw, so a heading that grows shrinks the panel.
    const int breaks = static_cast<int>(std::count(top.begin(), top.end(), '\n'));
    traffic_->Update(platform::tui::WindowSizeMsg{window_.Width, window_.Height - breaks - 1});
    return platform::tui::JoinVertical(platform::tui::kLeft, {top, traffic_->View()});
  }

 private:
  // Built from the current state on each call, so a reload that changes the port or path shows at
  // once. A missing port gives 0.
  std::string Command() const { return CurlCommand(api_.Port.value_or(0), operation_); }

  Cmd Delete() {
    // The deletion runs within this call. An error leaves the screen open; after success the
    // screen is popped and the one beneath reloads, so that its list loses the operation.
    auto deleted = core::WithTx(platform::Context::Background(), M::kOperationLabel,
                                [&](core::Tx& tx) { return M::DeleteOperation(tx, api_, operation_.Id); });
    if (!deleted) return commands::Error(deleted.error());
    Cmd pop = window_.Pop();
    return platform::tui::Sequence({pop, commands::Reload});
  }

  Cmd OnKey(const KeyMsg& key) {
    const std::string& k = key.key;
    if (k == "c") {
      // Built once, so the alert quotes exactly what was written to the clipboard. If writing
      // fails, the error is shown instead.
      const std::string command = Command();
      if (auto written = platform::clipboard::WriteAll(command); !written) return commands::Error(written.error());
      return commands::Alert("'" + command + "' was copied to the clipboard");
    }
    // The calling form takes an optional operation and the serving form a plain one; operation_
    // fits both.
    if (k == "e") return window_.Push(M::OperationForm(window_, api_, operation_));
    if (k == "t") {
      return window_.Push(NewTrafficScreen(window_, M::kTrafficDescription + Clean(operation_.Id), tag_,
                                           M::Traffic(tag_, api_.Id, operation_.Id)));
    }
    if (k == "delete") {
      // As on the API screen, this just asks; Delete runs when the confirmation message arrives in
      // Update.
      return window_.Push(
          NewConfirmationScreen(window_, "Are you sure that you want to delete this operation? There is no undo.",
                                commands::ConfirmDeletionMsg{}));
    }
    return tabs_->Update(key);
  }

  Window& window_;
  Api api_;
  config::ApiOperation operation_;
  std::string tag_;
  std::shared_ptr<trafficview::TrafficView> traffic_;
  std::shared_ptr<tabber::Tabber> tabs_;
};

// Stands after OperationScreen because the template has to be known here. The new screen gets
// copies, so later reloads of the API screen do not change it.
template <class Api>
std::unique_ptr<Model> ApiScreen<Api>::NewOperationScreen(Window& w, const Api& api, const config::ApiOperation& op) {
  return std::make_unique<OperationScreen<Api>>(w, api, op);
}

}  // namespace

// The screen templates are private to this namespace, so these four functions are the way in from
// elsewhere, each fixing the mode. They return the screen to the caller, who owns it.
std::unique_ptr<Model> NewCallingApiScreen(Window& window, config::CallingApi api) {
  return std::make_unique<ApiScreen<config::CallingApi>>(window, std::move(api));
}
std::unique_ptr<Model> NewServingApiScreen(Window& window, config::ServingApi api) {
  return std::make_unique<ApiScreen<config::ServingApi>>(window, std::move(api));
}
// Opens an operation directly, without passing through its API's screen.
std::unique_ptr<Model> NewCallingOperationScreen(Window& window, config::CallingApi api,
                                                 config::ApiOperation operation) {
  return std::make_unique<OperationScreen<config::CallingApi>>(window, std::move(api), std::move(operation));
}
std::unique_ptr<Model> NewServingOperationScreen(Window& window, config::ServingApi api,
                                                 config::ApiOperation operation) {
  return std::make_unique<OperationScreen<config::ServingApi>>(window, std::move(api), std::move(operation));
}

}  // namespace qx::ui::screens
