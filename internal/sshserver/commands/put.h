#pragma once
// "put": stores a descriptor set or an HCL configuration read from the session's input.
#include <functional>
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

// `after` runs after every successful "put", once its transaction has been committed
// (start-up binds it to the terminal UI's reload and the control plane's configuration
// update); it may be empty.
std::unique_ptr<Command> PutCommand(std::function<void()> after);

}  // namespace qx::sshserver::commands
