#pragma once
// "get ELEMENT": prints stored records as HCL or as their ids.
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> GetCommand();
// "get descriptors": the uploaded protobuf file descriptors.
std::unique_ptr<Command> DescriptorsCommand();

}  // namespace qx::sshserver::commands
