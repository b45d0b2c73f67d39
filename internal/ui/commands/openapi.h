#pragma once
// Fills a calling API from an OpenAPI (Swagger 2.0 or OpenAPI 3) description in JSON.
#include <string>

#include "internal/config/config.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

// Works on a copy of `api`: name, target, API-key rule and operations from the file; then
// stores it, pushes the configuration to Envoy and yields ReloadMsg (or the error).
platform::tui::Cmd ReadOpenAPI(std::string filename, config::CallingApi api);

}  // namespace qx::ui::commands
