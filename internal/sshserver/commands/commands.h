#pragma once
// The SSH command set: the commands an operator gives on the SSH command line
// ("ssh HOST -p PORT -- get calling"). A tree of commands is built afresh for every
// session, runs one command with the session's input and output, and ends the session
// with exit status 1 (also after success).
//
// Threads: runs on the session's thread; commands block on the databases.
#include <functional>
#include <memory>
#include <string>

#include "internal/sshserver/commands/session.h"

namespace qx::sshserver::commands {

class Command;

// What the commands reach beyond the databases and the process-wide state; start-up
// binds it when it starts the SSH server.
struct Hooks {
  // Runs after every successful "put", once its transaction has been committed.
  std::function<void()> after_put;
  // Runs after every "rm" that stored a deletion, once its transaction has been committed.
  std::function<void()> after_remove;
};

// Runs the session's command when it carries one and ends it with exit status 1; a
// session without a command goes to `next`.
void Middleware(Session& session, const Hooks& hooks, const std::function<void(Session&)>& next);

// The root command of a new tree.
std::unique_ptr<Command> cmd(const Hooks& hooks);

// "ssh HOST -p PORT --": the setting "host-name" (or "$HOST") and the SSH port, cached
// process-wide under "ssh-command-name".
std::string commandName();

}  // namespace qx::sshserver::commands
