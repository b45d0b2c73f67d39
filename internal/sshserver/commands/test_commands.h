#pragma once
// "test": operations on sign-in sessions used when testing the ATProto sign-in.
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> TestCommand();

}  // namespace qx::sshserver::commands
