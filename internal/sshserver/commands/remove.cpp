#include "internal/sshserver/commands/remove.h"

#include <string>

#include "internal/storage/core/core.h"
#include "platform/base/format.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
using platform::Sprintf;
using platform::Status;

using DeleteFunc = Status (*)(core::Tx&, std::string_view);

// Deletes each id in order; the connection commits when it closes, so deletions made
// before a failing one stay. A commit that fails fails the command. Nothing pushes the
// change to Envoy.
Status Remove(Command& c, const char* label, const char* line, DeleteFunc del, const Args& ids) {
  return core::WithTx(c.session().Context(), label, [&](core::Tx& tx) -> Status {
    if (c.GetBool("all")) return core::DeleteAllBlocks(tx);
    for (const auto& id : ids) {
      if (auto ok = c.Print(Sprintf(line, id)); !ok) return ok;
      if (auto ok = del(tx, id); !ok) return ok;
    }
    return {};
  });
}

std::unique_ptr<Command> Member(const char* use, const char* short_text, const char* label, const char* line,
                                DeleteFunc del) {
  return std::make_unique<Command>(use, short_text, ArbitraryArgs(),
                                   [=](Command& c, const Args& ids) { return Remove(c, label, line, del, ids); });
}

}  // namespace

std::unique_ptr<Command> RemoveCommand() {
  auto rm = std::make_unique<Command>("rm", "Remove QX elements");
  auto& blocks = rm->Add(Member("blocks [ID]...", "Remove QX blocks", "ssh remove blocks command",
                                "removing block %s\n", core::DeleteBlock));
  blocks.BoolFlag("all", 'a', false, "delete all blocks");
  rm->Add(Member("calling [ID]...", "Remove QX calling APIs", "ssh remove calling command", "removing %s\n",
                 core::DeleteCallingApi));
  rm->Add(Member("ingress [ID]...", "Remove QX ingress hosts", "ssh remove ingress command", "removing %s\n",
                 core::DeleteIngressHost));
  rm->Add(Member("secrets [ID]...", "Remove QX secrets", "ssh remove secrets command", "removing %s\n",
                 core::DeleteSecret));
  rm->Add(Member("serving [ID]...", "Remove QX serving APIs", "ssh remove serving command", "removing %s\n",
                 core::DeleteServingApi));
  return rm;
}

}  // namespace qx::sshserver::commands
