#pragma once
// Blocking the source address of one recorded exchange.
#include <string>

#include "internal/storage/traffic/traffic.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

// The IP address of a source address "a.b.c.d:port" or "[v6]:port" (a bare address is
// taken whole); empty when the text holds no IP address.
std::string SourceIP(const std::string& source_address);

// Stores a block for the record's source address (a /32 or /128 of its IP address) and
// yields the alert "Blocked <address>", or "there was no address to block".
platform::tui::Cmd BlockSourceAddress(storage::traffic::Traffic record);

}  // namespace qx::ui::commands
