#pragma once
// Commands of the API and operation screens: read one API (and one of its operations),
// sort a calling API's operations by path, delete a calling API.
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

struct UpdateCallingApiOperationsMsg {
  config::CallingApi Api;
  std::vector<config::ApiOperation> Operations;
};
struct UpdateServingApiOperationsMsg {
  config::ServingApi Api;
  std::vector<config::ApiOperation> Operations;
};
struct UpdateCallingApiOperationMsg {
  config::CallingApi Api;
  config::ApiOperation Operation;
};
struct UpdateServingApiOperationMsg {
  config::ServingApi Api;
  config::ApiOperation Operation;
};

platform::tui::Cmd UpdateCallingApiOperations(std::string api_id);
platform::tui::Cmd UpdateServingApiOperations(std::string api_id);
// The last operation of the API with the id, or an empty operation when none has it.
platform::tui::Cmd UpdateCallingApiOperation(std::string api_id, std::string operation_id);
platform::tui::Cmd UpdateServingApiOperation(std::string api_id, std::string operation_id);
// Sorts by path (byte order, not stable), stores the API and yields its operations.
platform::tui::Cmd SortCallingApiOperations(std::string api_id);
// Yields the alert "Calling API <id> has been deleted".
platform::tui::Cmd DeleteCallingApi(config::CallingApi api);

}  // namespace qx::ui::commands
