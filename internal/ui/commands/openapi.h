#pragma once
// Fills a calling API from an OpenAPI (Swagger 2.0 or OpenAPI 3) description in JSON.
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

// `api` with its name, target, API-key rule and operations taken from an OpenAPI
// description in JSON; fails when the text is not such a description.
platform::Result<config::CallingApi> FillFromOpenAPI(std::string_view text, config::CallingApi api);

// Works on a copy of `api`: name, target, API-key rule and operations from the file; then
// stores it, pushes the configuration to Envoy and yields ReloadMsg (or the error).
platform::tui::Cmd ReadOpenAPI(std::string filename, config::CallingApi api);

}  // namespace qx::ui::commands
