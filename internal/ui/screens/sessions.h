#pragma once
// Pieces of the sessions screen that tests reach.
#include "internal/config/session.h"
#include "platform/tui/tea.h"

namespace qx::ui::screens {

// A command: DisplayJsonMsg titled with the session id, holding the session's stored JSON
// form indented by one space, with the values of its tokens, DPoP key and PKCE verifier
// replaced by "[redacted]" (the screen may be served to any SSH user).
platform::tui::Cmd SessionJSON(config::OAuthSession session);

}  // namespace qx::ui::screens
