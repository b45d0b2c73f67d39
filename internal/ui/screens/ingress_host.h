#pragma once
// Pieces of the ingress host screen that tests reach: the TLS credential display.
#include <string>

#include "internal/ui/screens/traffic_body.h"  // DisplayTextMsg
#include "platform/tui/tea.h"

namespace qx::ui::screens {

// A command: the stored credential of the host as a two-space JSON dump in DisplayTextMsg,
// part "privatekey" (the RSA key's components, titled "Private Key") or "certificate"
// (the first certificate's fields, titled "Certificate"); or the error. Runs off the loop
// in its own read-only transaction.
platform::tui::Cmd DisplayTLSCredential(std::string host_id, std::string part);

}  // namespace qx::ui::screens
