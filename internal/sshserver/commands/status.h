#pragma once
// "status": the host, the process, Envoy and storage as one JSON document.
#include <memory>
#include <string>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> StatusCommand();

// The document, indented by two spaces. Parts that cannot be read are null, 0 or empty.
// Blocks while it asks Envoy's admin socket (up to 5 tries, about 1.5 s without Envoy).
std::string StatusDocument();

}  // namespace qx::sshserver::commands
