#pragma once
// "get ELEMENT": prints stored records as HCL or as their ids.
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> GetCommand();

}  // namespace qx::sshserver::commands
