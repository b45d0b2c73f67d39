#include "internal/sshserver/commands/test_commands.h"

#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "platform/time/time.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
using platform::Status;

// Reads the session's ATProto credential, changes it and saves the session in one
// read/write transaction, then writes `line` once it is committed.
Status ChangeCredential(Command& c, const char* label, const std::string& id, const char* line,
                        void (*change)(config::ATProtoCredential&)) {
  auto saved = core::WithTx(c.session().Context(), label, [&](core::Tx& tx) -> Status {
    auto session = core::GetOAuthSession(tx, id);
    if (!session) return std::unexpected(session.error());
    if (!session->ATProtoCredential) return platform::Fail("session has no atproto credential");
    change(*session->ATProtoCredential);
    return core::SaveOAuthSession(tx, *session);
  });
  if (!saved) return saved;
  return c.Print(line);
}

Status ClearDpopNonce(Command& c, const Args& args) {
  return ChangeCredential(c, "clear dpop nonce", args[0], "nonce set to an empty string\n",
                          [](config::ATProtoCredential& cred) { cred.DpopAccessNonce.clear(); });
}

Status ExpireAtprotoToken(Command& c, const Args& args) {
  return ChangeCredential(c, "expire atproto token", args[0],
                          "token invalidated and expiration set to the current time\n",
                          [](config::ATProtoCredential& cred) {
                            cred.AccessToken = "expired";
                            cred.Expiration = platform::Time::Now();
                          });
}

// The threads' stacks, at most 4 MiB, and a line end.
Status Fibers(Command& c, const Args&) {
  if (auto ok = c.Print(system::process::StackTraces(4 << 20)); !ok) return ok;
  return c.Print("\n");
}

}  // namespace

std::unique_ptr<Command> TestCommand() {
  auto test = std::make_unique<Command>("test", "Test commands");
  test->Add(
      std::make_unique<Command>("clear-dpop-nonce", "Clear DPoP nonce for a session", ExactArgs(1), ClearDpopNonce));
  test->Add(std::make_unique<Command>("expire-atproto-token", "Force expiration of the ATProto token for a session",
                                      ExactArgs(1), ExpireAtprotoToken));
  test->Add(std::make_unique<Command>("fibers", "Describe current fibers", NoArgs(), Fibers));
  return test;
}

}  // namespace qx::sshserver::commands
