// The ingress gateway's lists outside the configuration proper: one host's browser sign-in
// sessions and the blocked source addresses. Deletions run here, on the UI loop.
#include "internal/ui/screens/sessions.h"

#include <algorithm>

#include "internal/config/json.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/sessions.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/window.h"
#include "platform/base/context.h"
#include "platform/clipboard/clipboard.h"
#include "platform/json/writer.h"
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

// Carries the whole record through the confirmation, so the session deleted is the one that was
// asked about, even if the list is reloaded or the cursor moves meanwhile.
struct deleteSessionMsg {
  config::OAuthSession session;
};
// The same round trip for a block: sent back once the user confirms, then handled by the blocks
// screen.
struct unblockAddressMsg {
  config::Block Block;
};

// The table starts without rows; they arrive later with the query's result. Columns are given
// width 0, and the screens call Align with the window's width once the table exists and again
// after each change of rows or size.
std::shared_ptr<table::Model> ListTable(std::vector<std::string> titles) {
  std::vector<table::Column> cols;
  for (auto& t : titles) cols.push_back({std::move(t), 0, platform::tui::kLeft});
  return table::New(
      {table::WithColumns(std::move(cols)), table::WithStyles(style::DefaultTableStyles()), table::WithFocused(true)});
}

Cmd PassToTable(table::Model& t, const Msg& msg) {
  // The returned state replaces the old one in place, so the screen's shared pointer stays valid.
  auto [next, cmd] = t.Update(msg);
  t = std::move(next);
  return cmd;
}

// Header and separator over the table, filled to the window's height, and a closing rule.
std::string ListView(Window& w, help::Helpful& screen, table::Model& t) {
  const std::string top = platform::tui::JoinVertical(platform::tui::kLeft, {w.Header(screen), w.Separator()});
  // The extra 1 is the closing rule. With 40 lines and a top of 6, the table gets 33, and 6 + 33 +
  // 1 fills the window.
  t.SetHeight(w.Height - platform::tui::Height(top) - 1);
  return platform::tui::JoinVertical(platform::tui::kLeft, {top, t.View(), w.Separator()});
}

// The selected record, if the cursor is on a row.
template <class T>
const T* Selected(const table::Model& t, const std::vector<T>& list) {
  const int c = t.Cursor();
  // Relies on the rows being built in the same order as list. The negative test must precede the
  // cast, and an empty table has no selection whatever its cursor says.
  if (c < 0 || static_cast<size_t>(c) >= list.size() || t.Rows().empty()) return nullptr;
  // Points into the caller's vector and dangles once the next result replaces it, so commands that
  // run later take a copy.
  return &list[static_cast<size_t>(c)];
}

// The providers of the session's OAuth credentials in byte order, then "@handle".
std::string SessionCredentials(const config::OAuthSession& s) {
  std::vector<std::string> parts;
  for (const auto& c : s.OAuthCredentials) parts.push_back(c.Provider);
  // Sorted before the handle is added: "@" is a lower byte than the letters and would otherwise
  // move to the front. Providers "beta" and "alpha" with handle "x.example" give "alpha beta
  // @x.example". Two credentials of one provider list it twice.
  std::sort(parts.begin(), parts.end());
  if (s.ATProtoCredential && !s.ATProtoCredential->Handle.empty()) parts.push_back("@" + s.ATProtoCredential->Handle);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// An empty value stays empty, so the reader can still tell an absent token from a hidden one.
void Redact(std::string& value) {
  if (!value.empty()) value = "[redacted]";
}

// Loading goes round the loop: Init asks for a reload, the ReloadMsg starts the query for host_,
// and its OAuthSessionsMsg fills sessions_ and the rows. Keys act on the selected record, and
// their follow-up messages return to Update, where the window and the database are used.
class ingressHostSessionsScreen final : public Model, public help::Helpful {
 public:
  ingressHostSessionsScreen(Window& w, std::string host)
      : window_(w), host_(std::move(host)), table_(ListTable({"Session", "Credentials"})) {
    table_->Align(window_.Width);
  }

  // Init also runs when the screen is uncovered, so closing the JSON viewer or a confirmation
  // fetches the list again.
  Cmd Init() override { return commands::Reload; }
  std::string Title() override { return "OAuth Sessions"; }

  Cmd Update(const Msg& msg) override {
    if (const auto* m = As<commands::OAuthSessionsMsg>(msg)) {
      // Records and rows are replaced in the same step, which keeps the cursor's index valid for
      // both.
      sessions_ = m->Sessions;
      std::vector<table::Row> rows;
      for (const auto& s : sessions_) {
        rows.push_back({platform::tui::StripControl(s.Id), platform::tui::StripControl(SessionCredentials(s))});
      }
      table_->SetRows(std::move(rows));
      table_->Align(window_.Width);
      return {};
    }
    if (As<platform::tui::WindowSizeMsg>(msg)) {
      table_->Align(window_.Width);
      return PassToTable(*table_, msg);
    }
    if (const auto* key = As<KeyMsg>(msg)) {
      if (key->key == "delete") {
        const auto* s = Selected(*table_, sessions_);
        if (!s) return {};
        // Captures the session by value because the selected pointer may dangle by the time the
        // command runs.
        return [session = *s]() -> Msg {
          return commands::RequestConfirmationMsg{"Do you really want to delete this session?",
                                                  deleteSessionMsg{session}};
        };
      }
      if (key->key == "enter") {
        const auto* s = Selected(*table_, sessions_);
        // SessionJSON takes its argument by value, so the redaction leaves sessions_ as it was.
        return s ? SessionJSON(*s) : Cmd();
      }
      if (key->key == "c") {
        const auto* s = Selected(*table_, sessions_);
        return s ? CopyId(s->Id) : Cmd();
      }
      return PassToTable(*table_, msg);
    }
    if (const auto* json = As<DisplayJsonMsg>(msg)) {
      // The viewer is pushed here, not by the command that built the text, because screens are
      // handled on the loop.
      return window_.Push(NewJSONViewer(window_, json->Title, json->Content));
    }
    if (const auto* d = As<deleteSessionMsg>(msg)) {
      auto ok = core::WithTx(platform::Context::Background(), "screen ingress host sessions delete",
                             [&](core::Tx& tx) { return core::DeleteOAuthSession(tx, d->session.Id); });
      // On failure the rows stay as they are; after a success the list is queried again instead of
      // having the row removed by hand.
      if (!ok) return commands::Error(ok.error());
      return commands::Reload;
    }
    // Returns just the query; the old rows remain visible until its result arrives.
    if (As<events::ReloadMsg>(msg)) return commands::GetOAuthSessions(host_);
    return PassToTable(*table_, msg);
  }

  std::string View() override { return ListView(window_, *this, *table_); }

  // Written at once, on the loop; only the outcome travels as a message.
  static Cmd CopyId(const std::string& id) {
    // The clipboard gets the id exactly as stored; control characters are stripped from the alert
    // text alone.
    if (auto ok = platform::clipboard::WriteAll(id); !ok) return commands::Error(ok.error());
    return commands::Alert("'" + platform::tui::StripControl(id) + "' was copied to the clipboard");
  }

  help::Info HelpInfo() override {
    return {"OAuth Sessions",
            "You are currently viewing OAuth sessions.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp,
             {"", "", ""},
             {"enter", "expand", "expand the selected item."},
             {"c", "copy selected session id", "copy the selected id to the clipboard."}}};
  }

 private:
  Window& window_;
  std::string host_;
  std::shared_ptr<table::Model> table_;
  std::vector<config::OAuthSession> sessions_;
};

// Follows the same load cycle as the sessions screen, without a host filter. Unblocking differs in
// that Envoy is updated as well.
class ingressBlocksScreen final : public Model, public help::Helpful {
 public:
  explicit ingressBlocksScreen(Window& w)
      : window_(w), table_(ListTable({"AddressPrefix", "PrefixLen", "Description"})) {
    table_->Align(window_.Width);
  }

  Cmd Init() override { return commands::Reload; }
  std::string Title() override { return "Blocked IP Addresses"; }

  Cmd Update(const Msg& msg) override {
    if (const auto* m = As<commands::IngressBlocksMsg>(msg)) {
      blocks_ = m->Blocks;
      std::vector<table::Row> rows;
      for (const auto& b : blocks_) {
        // A missing prefix length gives a blank cell instead of 0, which would read as a real
        // length; 24 gives "24".
        rows.push_back({platform::tui::StripControl(b.Id), b.PrefixLen ? std::to_string(*b.PrefixLen) : "",
                        platform::tui::StripControl(b.Description.value_or(""))});
      }
      table_->SetRows(std::move(rows));
      table_->Align(window_.Width);
      return {};
    }
    if (As<platform::tui::WindowSizeMsg>(msg)) {
      table_->Align(window_.Width);
      return PassToTable(*table_, msg);
    }
    // Keys other than delete skip this branch and reach the table through the last return.
    if (const auto* key = As<KeyMsg>(msg); key && key->key == "delete") {
      const auto* b = Selected(*table_, blocks_);
      if (!b) return {};
      return [block = *b]() -> Msg {
        return commands::RequestConfirmationMsg{"Do you really want to unblock this address?",
                                                unblockAddressMsg{block}};
      };
    }
    if (const auto* u = As<unblockAddressMsg>(msg)) {
      auto ok = core::WithTx(platform::Context::Background(), "screen ingress unblock",
                             [&](core::Tx& tx) { return core::DeleteBlock(tx, u->Block.Id); });
      if (!ok) return commands::Error(ok.error());
      // Reached after the deletion has succeeded. The sequence starts the Envoy update ahead of
      // the reload.
      return platform::tui::Sequence({commands::UpdateEnvoy(), commands::Reload});
    }
    if (As<events::ReloadMsg>(msg)) return commands::GetIngressBlocks();
    return PassToTable(*table_, msg);
  }

  std::string View() override { return ListView(window_, *this, *table_); }

  help::Info HelpInfo() override {
    return {"Ingress Blocks",
            "You are currently viewing blocked IP addresses.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp}};
  }

 private:
  Window& window_;
  std::shared_ptr<table::Model> table_;
  // In the same order as the table's rows; Selected depends on it.
  std::vector<config::Block> blocks_;
};

}  // namespace

// Turns a session into JSON for display. The command owns its copy of the session and answers with
// a DisplayJsonMsg, which the screen turns into a viewer.
platform::tui::Cmd SessionJSON(config::OAuthSession session) {
  // The lambda is mutable because it overwrites the tokens in its captured copy. Running the same
  // command again gives the same text, since redacting twice changes nothing.
  return [session = std::move(session)]() mutable -> Msg {
    // Taken by reference: with a copy of each credential, the real tokens would still be in the
    // session that is written out.
    for (auto& c : session.OAuthCredentials) {
      Redact(c.AccessToken);
      Redact(c.IdentityToken);
      Redact(c.RefreshToken);
    }
    // This credential is optional; without one there is nothing to redact here.
    if (auto& at = session.ATProtoCredential) {
      Redact(at->AccessToken);
      Redact(at->RefreshToken);
      Redact(at->DpopPrivateJwk);
      Redact(at->PkceVerifier);
    }
    platform::json::Writer w(1);
    // Has to come after the redaction above, as it writes the session as it stands. A token field
    // added to either credential type needs its own Redact call before this point.
    config::WriteJson(w, session);
    return DisplayJsonMsg{session.Id, w.Take()};
  };
}

// The screen keeps a reference to the window, which must outlive it, and takes over the host
// string.
std::unique_ptr<Model> NewIngressHostSessionsScreen(Window& window, std::string host) {
  return std::make_unique<ingressHostSessionsScreen>(window, std::move(host));
}

std::unique_ptr<Model> NewIngressBlocksScreen(Window& window) { return std::make_unique<ingressBlocksScreen>(window); }

}  // namespace qx::ui::screens
