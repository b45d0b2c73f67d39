// One ingress host: its property line (with the authority of its TLS credential) above the
// host's recent traffic, and the keys for its credential, its sessions, editing and
// deleting it. The deletion runs here, on the UI loop.
#include "internal/ui/screens/ingress_host.h"

#include <optional>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/certificates.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/tabber/tabber.h"
#include "internal/ui/components/trafficview/trafficview.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace help = components::help;
namespace style = components::style;
using platform::tui::As;
using platform::tui::Cmd;
using platform::tui::KeyMsg;
using platform::tui::Msg;

using commands::ConfirmDeletionMsg;

// Keys become commands, and their result messages come back through Update, which matches them by
// type. Actions that need consent therefore take two turns: the key asks a question, and the
// confirming message does the work. The screen draws from its own copies in host_ and
// certificate_, which Reload and the credential message replace.
class ingressHostScreen final : public Model, public help::Helpful {
 public:
  // host is moved into host_ first, so tag_ and the body read host_.Id, not the emptied parameter.
  // This relies on host_ being declared before tag_. For the id "web.example" the tag is
  // "ingress-web.example".
  ingressHostScreen(Window& w, config::IngressHost host)
      : window_(w), host_(std::move(host)), tag_("ingress-" + host_.Id) {
    traffic_ = components::trafficview::NewTrafficView("Ingress Traffic for " + host_.Id, tag_,
                                                       commands::UpdateIngressTrafficWithHost(tag_, host_.Id));
    tabs_ = components::tabber::NewTabber({traffic_});
  }

  Cmd Init() override { return commands::Reload; }
  // The name is stored text, so control characters are stripped before it can reach the terminal.
  // A host without a name gives an empty title.
  std::string Title() override { return platform::tui::StripControl(host_.Name.value_or("")); }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  Cmd OnKey(const KeyMsg& key);
  Cmd Reload(const Msg& msg);
  Cmd Delete();
  std::string PropertyLine() const;

  Window& window_;
  config::IngressHost host_;
  // Empty until a credential with this host's id arrives, and again after "x". PropertyLine leaves
  // the CA part out while it is empty.
  std::optional<config::Certificate> certificate_;
  std::string tag_;
  // Shared with tabs_, so keys sent through the tabber move the same table that View draws
  // directly.
  std::shared_ptr<components::trafficview::TrafficView> traffic_;
  std::shared_ptr<components::tabber::Tabber> tabs_;
};

// The branches return early, so what none of them claims falls through to the tabber.
Cmd ingressHostScreen::Update(const Msg& msg) {
  if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
  // The keys start these commands with false. These messages carry the host back with true, once
  // the question about replacing an existing credential has been answered.
  if (const auto* m = As<commands::RequestCertificateMsg>(msg)) return commands::RequestCertificate(m->Host, true);
  if (const auto* m = As<commands::GenerateCertificateMsg>(msg)) return commands::GenerateCertificate(m->Host, true);
  // The write command is prepared here but held back if the file exists. A yes then returns as
  // ConfirmWriteMsg, which writes without asking again.
  if (const auto* pick = As<commands::PickFileForWritingMsg>(msg)) {
    return WriteOrConfirmOverwrite(window_, pick->File, commands::WriteCredentials(pick->File, host_.Id));
  }
  if (const auto* confirm = As<commands::ConfirmWriteMsg>(msg)) {
    return commands::WriteCredentials(confirm->File, host_.Id);
  }
  // This message was packed into the question asked by the "delete" key, so the deletion waits for
  // the user's yes.
  if (As<ConfirmDeletionMsg>(msg)) return Delete();
  if (As<events::ReloadMsg>(msg)) return Reload(msg);
  if (const auto* cert = As<config::Certificate>(msg)) {
    // Records for other ids are dropped. On the screen of web.example, a certificate for
    // other.example must not change the CA shown.
    if (cert->Id == host_.Id) certificate_ = *cert;
    return {};
  }
  if (const auto* text = As<DisplayTextMsg>(msg))
    return window_.Push(NewJSONViewer(window_, text->Title, text->Content));
  if (const auto* push = As<commands::PushTrafficItemMsg>(msg)) {
    return window_.Push(NewTrafficItemScreen(window_, push->Item));
  }
  if (As<commands::UpdateTrafficMsg>(msg) || As<events::NewTrafficMsg>(msg)) return traffic_->Update(msg);
  if (const auto* size = As<platform::tui::WindowSizeMsg>(msg)) {
    // The height of 10 is provisional: View sets the real one at each draw, when it knows how many
    // lines the top part takes.
    traffic_->Update(platform::tui::WindowSizeMsg{size->width, 10});
    return {};
  }
  return tabs_->Update(msg);
}

// Keys matched here do not reach the traffic table. "k" opens the private key and leaves the
// table's cursor where it was.
Cmd ingressHostScreen::OnKey(const KeyMsg& key) {
  const std::string& k = key.key;
  const std::string& id = host_.Id;
  if (k == "t") {
    return window_.Push(
        NewTrafficScreen(window_, "ingress traffic for " + id, tag_, commands::UpdateIngressTrafficWithHost(tag_, id)));
  }
  if (k == "e") return window_.Push(NewIngressHostFormScreen(window_, host_));
  // Returns a question instead of deleting. The ConfirmDeletionMsg inside it is what comes back to
  // Update on yes.
  if (k == "delete") {
    return []() -> Msg {
      return commands::RequestConfirmationMsg{"Are you sure that you want to delete this host? There is no undo.",
                                              ConfirmDeletionMsg{}};
    };
  }
  if (k == "c") return DisplayTLSCredential(id, "certificate");
  if (k == "k") return DisplayTLSCredential(id, "privatekey");
  if (k == "f") return commands::RequestCertificate(host_, false);
  if (k == "g") return commands::GenerateCertificate(host_, false);
  if (k == "x") {
    // Cleared before the command runs, so that the CA leaves the property line at once.
    certificate_.reset();
    return commands::DeleteCertificate(host_);
  }
  if (k == "w") {
    // Suggests a name made from the id, such as web.example.hcl. The chosen path comes back as
    // PickFileForWritingMsg.
    return window_.Push(NewFilePickerForWritingScreen(window_, std::nullopt, id + ".hcl",
                                                      "Choose a location to write the credentials.", ""));
  }
  if (k == "o") return window_.Push(NewIngressHostSessionsScreen(window_, id));
  return tabs_->Update(key);
}

// Reads the host again; a failure keeps the record on the screen.
Cmd ingressHostScreen::Reload(const Msg& msg) {
  Cmd traffic = traffic_->Update(msg);
  auto rx = core::ReadOnlyConnection(platform::Context::Background(), "screens ingress host reload");
  if (!rx) return commands::Error(rx.error());
  // Keeps the read-only transaction open until this method returns, so it covers the read below.
  core::ReadOnlyScope scope(*rx);
  auto host = core::GetIngressHost(*rx, host_.Id);
  if (!host) return commands::Error(platform::Errorf("ingress host %s: %w", host_.Id, host.error()));
  // Assigned after both error checks, so host_ is either the old record or a complete new one.
  host_ = std::move(*host);
  return platform::tui::Batch({traffic, commands::GetTLSCredential(host_.Id)});
}

// Removes the host only: its credential and sessions stay, and Envoy keeps serving it
// until the next configuration push.
Cmd ingressHostScreen::Delete() {
  // Capturing by reference is fine because WithTx has finished with the lambda before this method
  // returns.
  auto ok = core::WithTx(platform::Context::Background(), "screen ingress host delete",
                         [&](core::Tx& tx) { return core::DeleteIngressHost(tx, host_.Id); });
  if (!ok) return commands::Error(ok.error());
  // The order matters: this screen is popped first, so the reload reaches the overview beneath it
  // and the deleted host drops out of the list.
  return platform::tui::Sequence({window_.Pop(), commands::Reload});
}

std::string ingressHostScreen::PropertyLine() const {
  auto prop = [](const std::string& name, const std::string& value) {
    return style::PropertyName().Render(name) + style::PropertyValue().Render(platform::tui::StripControl(value));
  };
  // An unset protocol and an empty one both read "default"; a value such as "http2" is shown as it
  // is.
  const std::string protocol = host_.Protocol && !host_.Protocol->empty() ? *host_.Protocol : "default";
  std::string line = prop("Host", host_.Id) + prop("Backend", host_.Backend) + prop("Protocol", protocol);
  if (certificate_ && certificate_->Authority) line += " " + prop("CA", *certificate_->Authority);
  return line;
}

// Measures the top part first and gives the traffic view the remaining lines. With a 40-line
// window and a top part of 4 lines, the table gets 36. The resize must come before
// traffic_->View(), or the table would be drawn at its previous size.
std::string ingressHostScreen::View() {
  const std::string top =
      platform::tui::JoinVertical(platform::tui::kLeft, {window_.Header(*this), window_.Separator(), PropertyLine()});
  traffic_->Update(platform::tui::WindowSizeMsg{window_.Width, window_.Height - platform::tui::Height(top)});
  return platform::tui::JoinVertical(platform::tui::kLeft, {top, traffic_->View()});
}

// The entries of three empty strings split the keys into groups.
help::Info ingressHostScreen::HelpInfo() {
  return {"QX Ingress Host",
          "You are currently viewing details of a host that QX is configured to publish using an ingress.",
          {help::CommandBack,
           help::CommandQuit,
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"t", "traffic", "View recent traffic for this ingress."},
           {"e", "edit", "Edit this ingress."},
           {"delete", "delete", "Delete this ingress."},
           {"", "", ""},
           {"c", "cert", "View the certificate used for this host."},
           {"k", "key", "View the private key used for this host."},
           {"f", "fetch cert", "Fetch a certificate for this host from LetsEncrypt."},
           {"g", "generate cert", "Generate a self-signed certificate for this host."},
           {"x", "delete cert", "Delete tls credentials for this host."},
           {"", "", ""},
           {"↓/j", "down", "Move down in the selected table."},
           {"↑/k", "up", "Move up in the selected table."},
           {"enter", "expand", "View details of the selected item."}}};
}

}  // namespace

// The screen keeps a reference to the window, so the window must outlive it.
std::unique_ptr<Model> NewIngressHostScreen(Window& window, config::IngressHost host) {
  return std::make_unique<ingressHostScreen>(window, std::move(host));
}

}  // namespace qx::ui::screens
