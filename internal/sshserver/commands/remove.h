#pragma once
// "rm ELEMENT": deletes stored records by id.
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> RemoveCommand();

}  // namespace qx::sshserver::commands
