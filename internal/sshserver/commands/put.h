#pragma once
// "put": stores a descriptor set or an HCL configuration read from the session's input.
#include <functional>
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> PutCommand();

// Runs after every successful "put", once its transaction has been committed: start-up
// binds it to the terminal UI's reload and the control plane's configuration update.
// None is bound by default. Set before the SSH server starts.
void SetAfterPut(std::function<void()> after);

}  // namespace qx::sshserver::commands
