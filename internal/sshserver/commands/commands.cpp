/*
 * Runs the command line of an SSH session against a newly built command tree. Middleware passes a
 * blank line on; otherwise it splits the line with SplitRaw, executes it on the root from cmd and
 * sets the exit status. The short handlers for the log level, log rotation, shutdown, version and
 * user live here, while the larger commands come from factory functions, two of which receive a
 * hook. The root's display name comes from commandName, which shares its result between sessions
 * through the settings cache.
 */
#include "internal/sshserver/commands/commands.h"

#include <string_view>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/config/hcl/hcl.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/sshserver/commands/command.h"
#include "internal/sshserver/commands/get.h"
#include "internal/sshserver/commands/put.h"
#include "internal/sshserver/commands/remove.h"
#include "internal/sshserver/commands/status.h"
#include "internal/sshserver/commands/tail.h"
#include "internal/sshserver/commands/test_commands.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sshserver::commands {
namespace {

using platform::Sprintf;
using platform::Status;

// Splits at every single space: no quoting, and two spaces give an empty argument.
Args SplitRaw(std::string_view raw) {
  // The result has at least one element, since even an empty line gives one empty argument. "get
  // calling" becomes "get", "" and "calling".
  Args out;
  size_t start = 0;
  for (;;) {
    const size_t sp = raw.find(' ', start);
    out.emplace_back(raw.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Status Log(Command& c, const Args& args) {
  namespace log = platform::log;
  if (args.empty()) return c.Print(std::string(log::LevelName(log::GetLevel())) + "\n");
  if (auto ok = log::SetLevelByName(args[0]); !ok) return platform::Fail(Sprintf("invalid level: %q", args[0]));
  // The level has already changed here, so a failed write returns an error but leaves the new
  // level in force.
  if (auto ok = c.Print(Sprintf("set log level to %s\n", args[0])); !ok) return ok;
  log::Infof("Set log level to %s", args[0]);
  return {};
}

Status Rotate(Command& c, const Args&) {
  auto name = envoy::proxy::RotateLogs();
  if (!name) return std::unexpected(name.error());
  return c.Print(Sprintf("logs saved to %s\n", *name));
}

Status Shutdown(Command& c, const Args&) {
  // The notice goes out before the shutdown starts; if it cannot be written, the process keeps
  // running.
  if (auto ok = c.Print("Shutting down\n"); !ok) return ok;
  system::process::Shutdown();
  return {};
}

Status Version(Command& c, const Args&) { return c.Print(system::process::Identifier() + "\n"); }

Status WhoAmI(Command& c, const Args&) { return c.Print(c.session().UserId() + "\n"); }

}  // namespace

std::string commandName() {
  if (auto cached = cache::GetSetting("ssh-command-name")) return *cached;
  // Read before the database, so the generation passed to SaveSetting belongs to a moment no later
  // than the one at which the host name was read.
  const uint64_t generation = cache::Generation();
  std::string host;
  // A failed connection or a missing setting is no error: `host` stays empty, the placeholder is
  // used, and that result is cached as well.
  if (auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "build ssh command name")) {
    storage::core::ReadOnlyScope scope(*rx);
    if (auto h = storage::core::GetSetting(*rx, "host-name")) host = *h;
  }
  if (host.empty()) host = "$HOST";
  std::string name = Sprintf("ssh %s -p %d --", host, storage::core::SSHPortValue());
  cache::SaveSetting("ssh-command-name", name, generation);
  return name;
}

std::unique_ptr<Command> cmd(const Hooks& hooks) {
  auto root = std::make_unique<Command>("", "");
  root->SetDisplayName(commandName());
  root->Add(RemoveCommand(hooks.after_remove));
  root->Add(GetCommand());
  root->Add(std::make_unique<Command>("log [LEVEL]", "Get or set log level", MaximumNArgs(1), Log));
  root->Add(PutCommand(hooks.after_put));
  root->Add(std::make_unique<Command>("rotate", "Rotate logs", NoArgs(), Rotate));
  root->Add(StatusCommand());
  root->Add(std::make_unique<Command>("shutdown", "Shutdown QX", NoArgs(), Shutdown));
  root->Add(TailCommand());
  root->Add(TestCommand());
  root->Add(std::make_unique<Command>("version", "Display QX version", NoArgs(), Version));
  root->Add(std::make_unique<Command>("whoami", "Display the connected user", NoArgs(), WhoAmI));
  return root;
}

void Middleware(Session& session, const Hooks& hooks, const std::function<void(Session&)>& next) {
  if (IsBlank(session.RawCommand())) {
    next(session);
    return;
  }
  auto root = cmd(hooks);
  // Execute has already written the error to the session, so here it just goes to the log.
  if (auto ok = root->Execute(session, SplitRaw(session.RawCommand())); !ok) {
    platform::log::Warnf("error from ssh command: %s", ok.error());
  }
  session.Exit(1);
}

}  // namespace qx::sshserver::commands
