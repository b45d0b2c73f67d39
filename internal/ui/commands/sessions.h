#pragma once
// Commands for the ingress gateway's state outside the configuration: the browser sign-in
// sessions of a host and the blocked source addresses.
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

struct OAuthSessionsMsg {
  std::vector<config::OAuthSession> Sessions;
};
struct IngressBlocksMsg {
  std::vector<config::Block> Blocks;
};

// The sessions whose host is exactly `host`, in id order.
platform::tui::Cmd GetOAuthSessions(std::string host);
// Every block, in id order.
platform::tui::Cmd GetIngressBlocks();

}  // namespace qx::ui::commands
