// The stored secrets that calling APIs take their credentials from: the list (values
// masked), one secret in full (copy, delete) and the form that adds one. Storage work runs
// here on the UI loop; the clipboard and the file commands run off it. No value is logged.
#include "internal/ui/screens/secrets.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/form/form.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/base/context.h"
#include "platform/clipboard/clipboard.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

namespace {

namespace core = storage::core;
namespace form = components::form;
namespace help = components::help;
namespace style = components::style;
namespace table = components::table;
namespace tui = platform::tui;
using tui::As;
using tui::Cmd;
using tui::KeyMsg;
using tui::Msg;

using commands::ConfirmDeletionMsg;

// Bytes of the UTF-8 sequence that starts at s[i]; 1 for a byte that starts none.
size_t CharLength(std::string_view s, size_t i) {
  // The cast matters: where char is signed, bytes from 0x80 up are negative and would miss the
  // ranges below.
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  // 0xc0 and 0xc1 are left out because UTF-8 has no valid character that starts with them; like a
  // stray continuation byte, they count as length 1.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
  }
  // A sequence cut off by the end of the string counts as a single byte, so s[i + k] below stays
  // in range. A lone 0xc3 as the last byte gives 1, not 2.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    // Continuation bytes have the form 10xxxxxx. For "é" (c3 a9), a9 & c0 is 80 and the length
    // stays 2; for c3 followed by "A" (41) the result is 40, so c3 counts alone.
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Row i shows secrets[i], and the list screen relies on that order to map the cursor back to a
// secret. Masking comes before stripping, so the readable ends are measured on the stored bytes;
// stripping then removes control characters left in those ends.
std::vector<table::Row> SecretRows(const std::vector<config::Secret>& secrets) {
  std::vector<table::Row> rows;
  rows.reserve(secrets.size());
  for (const auto& s : secrets) rows.push_back({tui::StripControl(s.Id), tui::StripControl(MaskSecret(s.Value))});
  return rows;
}

// Every stored secret; empty when the listing fails.
std::vector<config::Secret> ListOrEmpty(core::Rx& rx) {
  auto found = core::ListReadableSecrets(rx);
  if (!found) return {};
  return *std::move(found);
}

// Used while the list screen is being constructed, where no command can be returned to show an
// error. A database that cannot be opened therefore looks like an empty list here, whereas Reload
// reports the same failure.
std::vector<config::Secret> ReadSecretsNow() {
  auto rx = core::ReadOnlyConnection(platform::Context::Background(), "screen calling secrets");
  if (!rx) return {};
  core::ReadOnlyScope scope(*rx);
  return ListOrEmpty(*rx);
}

// "secret name cannot be empty" or "secret value cannot be empty", in that order.
platform::Status ValidateSecret(const config::Secret& s) {
  // Tests for zero length alone: a name or value made of one space passes.
  if (s.Id.empty()) return platform::Fail("secret name cannot be empty");
  if (s.Value.empty()) return platform::Fail("secret value cannot be empty");
  return {};
}

// Shows its own copy of the secret, so a later reload of the list does not change what is on
// screen. Deletion takes two steps: the key pushes a confirmation, and the ConfirmDeletionMsg that
// comes back to Update does the work.
class callingSecretValueScreen final : public Model, public help::Helpful {
 public:
  callingSecretValueScreen(Window& w, config::Secret secret) : window_(w), secret_(std::move(secret)) {}

  Cmd Init() override { return {}; }
  std::string Title() override { return tui::StripControl(secret_.Id); }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = As<KeyMsg>(msg)) {
      if (key->key == "c") return Copy();
      if (key->key == "delete") {
        return window_.Push(NewConfirmationScreen(
            window_, "Are you sure that you want to delete this secret? There is no undo.", ConfirmDeletionMsg{}));
      }
      return {};
    }
    if (As<ConfirmDeletionMsg>(msg)) return Delete();
    return {};
  }

  std::string View() override {
    // The value is drawn unmasked but stripped of control characters, which could otherwise move
    // the cursor or clear the terminal. Copy uses the unstripped value, so the clipboard can
    // differ from what is drawn.
    return tui::JoinVertical(
        tui::kLeft,
        {window_.Header(*this), window_.Separator(), "", style::PropertyName().Render("Secret ID"),
         style::PropertyValue().Render(tui::StripControl(secret_.Id)), "", style::PropertyName().Render("Secret Value"),
         style::PropertyValue().Render(tui::StripControl(secret_.Value))});
  }

  help::Info HelpInfo() override {
    return {"QX Calling Secret",
            "You are currently viewing a secret that QX can use to call remote APIs.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"delete", "delete secret", "Delete this secret."},
             {"c", "copy secret", "Copy this secret to the clipboard."}}};
  }

 private:
  // Runs off the loop: the clipboard program may take a while.
  Cmd Copy() const {
    // The id and value are captured as copies instead of through this, because the command runs
    // off the loop and the screen may be popped before it finishes.
    return [id = secret_.Id, value = secret_.Value]() -> Msg {
      // The error itself becomes the message, which the window shows on its error screen with this
      // screen still beneath.
      if (auto ok = platform::clipboard::WriteAll(value); !ok) return ok.error();
      return events::AlertMsg{"the " + tui::StripControl(id) + " secret was copied to the clipboard", ""};
    };
  }

  Cmd Delete() {
    // Committed by the work itself: a failed commit is shown, not logged.
    auto ok = core::WithTx(platform::Context::Background(), "scfreens calling secret delete", [&](core::Tx& tx) {
      // Returning before Commit leaves the deletion uncommitted, and the failed status comes back
      // through WithTx as ok.
      if (auto deleted = core::DeleteSecret(tx, secret_.Id); !deleted) return deleted;
      return tx.Commit();
    });
    if (!ok) return commands::Error(ok.error());
    // The order matters: the reload has to reach the list underneath, and this screen ignores it.
    // Nothing after Pop uses a member of this screen.
    return tui::Sequence({window_.Pop(), commands::Reload});
  }

  Window& window_;
  config::Secret secret_;
};

// The list reads its secrets once while being constructed and again on each ReloadMsg, which is
// how additions, deletions and file reads become visible. secrets_ and the table's rows are
// replaced together, so the cursor is an index into both.
class callingSecretsScreen final : public Model, public help::Helpful {
 public:
  explicit callingSecretsScreen(Window& w)
      : window_(w),
        secrets_(ReadSecretsNow()),
        table_(table::New({table::WithColumns({{"Name", 0, tui::kLeft}, {"Value", 0, tui::kLeft}}),
                           table::WithRows(SecretRows(secrets_)), table::WithStyles(style::DefaultTableStyles()),
                           table::WithFocused(true)})) {
    table_->Align(window_.Width);
  }

  // Nothing to run: the constructor has already filled the table.
  Cmd Init() override { return {}; }
  std::string Title() override { return "Secrets"; }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = As<KeyMsg>(msg)) {
      // An engaged result means the key was handled, even when the command in it is empty; nullopt
      // leaves the key to the table, which moves the cursor.
      if (auto cmd = OnKey(key->key)) return *cmd;
      return PassToTable(msg);
    }
    if (const auto* pick = As<commands::PickFileForReadingMsg>(msg)) return commands::ReadSecrets(pick->File);
    if (const auto* pick = As<commands::PickFileForWritingMsg>(msg)) {
      // If the file exists the user is asked first, and a yes comes back as ConfirmWriteMsg below,
      // which writes without asking again.
      return WriteOrConfirmOverwrite(window_, pick->File, commands::WriteSecrets(pick->File));
    }
    if (const auto* confirm = As<commands::ConfirmWriteMsg>(msg)) return commands::WriteSecrets(confirm->File);
    if (As<events::ReloadMsg>(msg)) return Reload(msg);
    // Falls through on purpose, so the table also receives the size message.
    if (As<tui::WindowSizeMsg>(msg)) table_->Align(window_.Width);
    return PassToTable(msg);
  }

  std::string View() override {
    const std::string top = window_.Header(*this);
    // Set on each draw because the header's height is measured, not fixed: a 40-line window with a
    // 5-line header leaves 35 lines for the table.
    table_->SetHeight(window_.Height - tui::Height(top));
    return tui::JoinVertical(tui::kLeft, {top, table_->View()});
  }

  help::Info HelpInfo() override {
    return {"QX Calling Secrets",
            "You are currently viewing the secrets that QX can use to call remote APIs.",
            {help::CommandBack,
             help::CommandQuit,
             help::CommandHelp,
             help::CommandCompact,
             {"", "", ""},
             {"w", "write secrets", "Write secrets to a file."},
             {"r", "read secrets", "Read secrets from a file."},
             {"", "", ""},
             {"n", "add a new secret", "Add a new secret."},
             {"", "", ""},
             help::CommandMoveDown,
             help::CommandMoveUp,
             help::CommandExpand}};
  }

 private:
  std::optional<Cmd> OnKey(const std::string& k) {
    if (k == "n") return window_.Push(NewCallingSecretNewScreen(window_));
    if (k == "r") {
      return window_.Push(
          NewFilePickerForReadingScreen(window_, "^.*\\.hcl$", "Choose a secrets file (.hcl) to load.", ""));
    }
    if (k == "w") {
      return window_.Push(NewFilePickerForWritingScreen(window_, std::nullopt, "secrets.hcl",
                                                        "Choose a location to write the secrets file.", ""));
    }
    if (k == "enter") {
      const int c = table_->Cursor();
      // On an empty list the key is consumed with an empty command and no screen is pushed. The
      // negative test comes first because the cast would turn -1 into a huge index.
      if (c < 0 || static_cast<size_t>(c) >= secrets_.size() || table_->Rows().empty()) return Cmd{};
      return window_.Push(NewCallingSecretValueScreen(window_, secrets_[static_cast<size_t>(c)]));
    }
    return std::nullopt;
  }

  // Re-reads the list on the loop; a failed listing empties it, a failed open changes nothing.
  Cmd Reload(const Msg& msg) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "screen calling secrets reload");
    // Returns before secrets_ is touched, so the old rows stay under the error.
    if (!rx) return commands::Error(rx.error());
    core::ReadOnlyScope scope(*rx);
    secrets_ = ListOrEmpty(*rx);
    table_->SetRows(SecretRows(secrets_));
    // Column widths are worked out again because the new rows may hold longer or shorter text.
    table_->Align(window_.Width);
    return PassToTable(msg);
  }

  Cmd PassToTable(const Msg& msg) {
    // Update returns the next table state beside its command. The state is moved into the same
    // object, so table_ keeps its address.
    auto [next, cmd] = table_->Update(msg);
    *table_ = std::move(next);
    return cmd;
  }

  Window& window_;
  // Must stay declared before table_: members are initialized in declaration order, and the
  // table's first rows are built from this list.
  std::vector<config::Secret> secrets_;
  std::shared_ptr<table::Model> table_;
};

}  // namespace

// Walks whole characters but decides by the byte at which each one starts. In "abcd€xyz" (10
// bytes) the € starts at byte 4 and 4 + 4 < 10, so it becomes one star although it reaches into
// the last four bytes: "abcd*xyz". The test adds 4 to i instead of subtracting it from the size,
// which would wrap around for values shorter than four bytes.
std::string MaskSecret(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const size_t n = CharLength(value, i);
    // The first four and the last four bytes stay readable.
    if (i >= 4 && i + 4 < value.size()) {
      out += '*';
    } else {
      out.append(value.substr(i, n));
    }
    // CharLength returns at least 1, so the loop ends on malformed text too.
    i += n;
  }
  return out;
}

std::unique_ptr<Model> NewCallingSecretsScreen(Window& window) {
  return std::make_unique<callingSecretsScreen>(window);
}

std::unique_ptr<Model> NewCallingSecretValueScreen(Window& window, config::Secret secret) {
  return std::make_unique<callingSecretValueScreen>(window, std::move(secret));
}

std::unique_ptr<Model> NewCallingSecretNewScreen(Window& window) {
  // The window is captured by reference and must outlive the form. Failures are returned as a
  // command that shows the error, so the form stays open beneath with its text.
  auto submit = [&window](form::Form& f) -> platform::Result<Cmd> {
    // The indexes follow the order of the fields given to NewForm below: 0 is Id, 1 is Value.
    const config::Secret secret{.Id = f.FieldValue(0), .Value = f.FieldValue(1)};
    if (auto ok = ValidateSecret(secret); !ok) return Cmd(commands::Error(ok.error()));
    // Committed by the work itself: a failed commit is shown, not logged.
    auto ok = core::WithTx(platform::Context::Background(), "screens calling secret new", [&](core::Tx& tx) {
      if (auto saved = core::SaveSecret(tx, secret); !saved) return saved;
      return tx.Commit();
    });
    if (!ok) return Cmd(commands::Error(ok.error()));
    // Pops the form first, so the reload reaches the list that opened it.
    return tui::Sequence({window.Pop(), commands::Reload});
  };
  auto f = form::NewForm("Add a New Secret", "You can use this screen to add a new secret.",
                         {{.Title = "Id"}, {.Title = "Value"}}, std::move(submit));
  return NewFormScreen(window, std::move(f));
}

}  // namespace qx::ui::screens
