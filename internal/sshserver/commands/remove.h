#pragma once
// "rm ELEMENT": deletes stored records by id; `after` runs once a deletion is committed.
#include <functional>
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> RemoveCommand(const std::function<void()>& after);

}  // namespace qx::sshserver::commands
