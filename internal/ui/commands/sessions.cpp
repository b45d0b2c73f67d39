/*
 * Commands that list OAuth sessions and ingress blocks from the core database. Each opens a
 * read-only connection when it runs, not when it is created, and returns either the list or the
 * first error as its message.
 */
#include "internal/ui/commands/sessions.h"

#include "internal/storage/core/core.h"
#include "platform/base/context.h"
#include "platform/base/log.h"

namespace qx::ui::commands {

namespace core = storage::core;
using platform::tui::Cmd;
using platform::tui::Msg;

Cmd GetOAuthSessions(std::string host) {
  return [host = std::move(host)]() -> Msg {
    platform::log::Debugf("Host %s", host);
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "commands get oauth sessions");
    if (!rx) return rx.error();
    core::ReadOnlyScope scope(*rx);
    auto all = core::ListReadableOAuthSessions(*rx);
    if (!all) return all.error();
    OAuthSessionsMsg out;
    for (auto& s : *all) {
      // The host must match exactly, including case. Without a match the message carries an empty
      // list, not an error.
      if (s.Host == host) out.Sessions.push_back(std::move(s));
    }
    return out;
  };
}

Cmd GetIngressBlocks() {
  return []() -> Msg {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "commands get ingress blocks");
    if (!rx) return rx.error();
    core::ReadOnlyScope scope(*rx);
    auto all = core::ListReadableBlocks(*rx);
    if (!all) return all.error();
    return IngressBlocksMsg{*std::move(all)};
  };
}

}  // namespace qx::ui::commands
