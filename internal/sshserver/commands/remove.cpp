#include "internal/sshserver/commands/remove.h"

#include <functional>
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
// before a failing one stay. The line for each deletion is written once the commit has
// stored it; a commit that fails fails the command with nothing written. Whatever was
// stored runs `after` (the push to Envoy), also when a later deletion failed.
Status Remove(Command& c, const char* label, const char* line, DeleteFunc del, const Args& ids,
              const std::function<void()>& after) {
  size_t deleted = 0;
  bool committed = false;
  auto result = core::WithTx(c.session().Context(), label, [&](core::Tx& tx) -> Status {
    tx.AfterCommit([&] { committed = true; });
    if (c.GetBool("all")) return core::DeleteAllBlocks(tx);
    for (const auto& id : ids) {
      if (auto ok = del(tx, id); !ok) return ok;
      ++deleted;
    }
    return {};
  });
  if (!committed) return result;
  Status printed;
  for (size_t i = 0; i < deleted && printed; ++i) printed = c.Print(Sprintf(line, ids[i]));
  if (after) after();
  if (!printed) return printed;
  return result;
}

std::unique_ptr<Command> Member(const char* use, const char* short_text, const char* label, const char* line,
                                DeleteFunc del, const std::function<void()>& after) {
  return std::make_unique<Command>(use, short_text, ArbitraryArgs(), [=](Command& c, const Args& ids) {
    return Remove(c, label, line, del, ids, after);
  });
}

}  // namespace

std::unique_ptr<Command> RemoveCommand(const std::function<void()>& after) {
  auto rm = std::make_unique<Command>("rm", "Remove QX elements");
  auto& blocks = rm->Add(Member("blocks [ID]...", "Remove QX blocks", "ssh remove blocks command",
                                "removing block %s\n", core::DeleteBlock, after));
  blocks.BoolFlag("all", 'a', false, "delete all blocks");
  rm->Add(Member("calling [ID]...", "Remove QX calling APIs", "ssh remove calling command", "removing %s\n",
                 core::DeleteCallingApi, after));
  rm->Add(Member("ingress [ID]...", "Remove QX ingress hosts", "ssh remove ingress command", "removing %s\n",
                 core::DeleteIngressHost, after));
  rm->Add(Member("secrets [ID]...", "Remove QX secrets", "ssh remove secrets command", "removing %s\n",
                 core::DeleteSecret, after));
  rm->Add(Member("serving [ID]...", "Remove QX serving APIs", "ssh remove serving command", "removing %s\n",
                 core::DeleteServingApi, after));
  return rm;
}

}  // namespace qx::sshserver::commands
