#pragma once
// "tail FILE": follows Envoy's access log or output log in the instance directory.
#include <memory>

#include "internal/sshserver/commands/command.h"

namespace qx::sshserver::commands {

std::unique_ptr<Command> TailCommand();

// The text without terminal control: escape sequences (CSI, OSC and other ESC forms),
// C0 controls other than tab and line feed, DEL and C1 controls. Log lines hold request
// data from outside, which must not drive the operator's terminal.
std::string StripControl(std::string_view text);

// Writes every line of the file at `path`, then each new one, reopening the file when
// it is replaced; returns when `alive` answers false. A file that does not exist yet is
// waited for; any other failure to open it at the start fails.
platform::Status Follow(const std::string& path, const std::function<platform::Status(std::string_view)>& write,
                        const std::function<bool()>& alive);

}  // namespace qx::sshserver::commands
