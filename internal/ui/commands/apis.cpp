#include "internal/ui/commands/apis.h"

#include <algorithm>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "platform/base/context.h"
#include "platform/base/format.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
using platform::tui::Cmd;
using platform::tui::Msg;

template <class T>
platform::Result<T> Read(std::string_view label, platform::Result<T> (*get)(core::Rx&, std::string_view),
                         const std::string& id) {
  auto rx = core::ReadOnlyConnection(platform::Context::Background(), label);
  if (!rx) return std::unexpected(rx.error());
  core::ReadOnlyScope scope(*rx);
  return get(*rx, id);
}

config::ApiOperation Find(const std::vector<config::ApiOperation>& ops, const std::string& id) {
  config::ApiOperation found;
  for (const auto& op : ops) {
    if (op.Id == id) found = op;
  }
  return found;
}

}  // namespace

Cmd UpdateCallingApiOperations(std::string api_id) {
  return [api_id = std::move(api_id)]() -> Msg {
    auto api = Read("commands update calling api operations", core::GetCallingApi, api_id);
    if (!api) return api.error();
    auto ops = api->Operations;
    return UpdateCallingApiOperationsMsg{*std::move(api), std::move(ops)};
  };
}

Cmd UpdateServingApiOperations(std::string api_id) {
  return [api_id = std::move(api_id)]() -> Msg {
    auto api = Read("commands update serving api operations", core::GetServingApi, api_id);
    if (!api) return api.error();
    auto ops = api->Operations;
    return UpdateServingApiOperationsMsg{*std::move(api), std::move(ops)};
  };
}

Cmd UpdateCallingApiOperation(std::string api_id, std::string operation_id) {
  return [api_id = std::move(api_id), operation_id = std::move(operation_id)]() -> Msg {
    auto api = Read("commands update calling api operation", core::GetCallingApi, api_id);
    if (!api) return api.error();
    auto op = Find(api->Operations, operation_id);
    return UpdateCallingApiOperationMsg{*std::move(api), std::move(op)};
  };
}

Cmd UpdateServingApiOperation(std::string api_id, std::string operation_id) {
  return [api_id = std::move(api_id), operation_id = std::move(operation_id)]() -> Msg {
    auto api = Read("commands update serving api operation", core::GetServingApi, api_id);
    if (!api) return api.error();
    auto op = Find(api->Operations, operation_id);
    return UpdateServingApiOperationMsg{*std::move(api), std::move(op)};
  };
}

Cmd SortCallingApiOperations(std::string api_id) {
  return [api_id = std::move(api_id)]() -> Msg {
    config::CallingApi api;
    auto sorted = core::WithTx(
        platform::Context::Background(), "commands sort calling api operations", [&](core::Tx& tx) -> platform::Status {
          auto got = core::GetCallingApi(tx, api_id);
          if (!got) return std::unexpected(got.error());
          api = *std::move(got);
          std::sort(api.Operations.begin(), api.Operations.end(),
                    [](const config::ApiOperation& a, const config::ApiOperation& b) { return a.Path < b.Path; });
          return core::SaveCallingApi(tx, api);
        });
    if (!sorted) return sorted.error();
    auto ops = api.Operations;
    return UpdateCallingApiOperationsMsg{std::move(api), std::move(ops)};
  };
}

Cmd DeleteCallingApi(config::CallingApi api) {
  return [id = std::move(api.Id)]() -> Msg {
    auto deleted = core::WithTx(platform::Context::Background(), "commands delete calling api",
                                [&](core::Tx& tx) { return core::DeleteCallingApi(tx, id); });
    if (!deleted) return deleted.error();
    return events::AlertMsg{platform::Sprintf("Calling API %s has been deleted", id), ""};
  };
}

}  // namespace qx::ui::commands
