// Reads an OpenAPI description into a calling API and writes the API as stored JSON.
#include <cstdint>
#include <string_view>

#include "internal/config/json.h"
#include "internal/ui/commands/openapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto api = qx::ui::commands::FillFromOpenAPI(text, qx::config::CallingApi{.Id = "api"});
  if (api) (void)qx::config::ToJson(*api);
  return 0;
}
