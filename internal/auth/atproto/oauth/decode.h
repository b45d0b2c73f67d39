#pragma once
// Private to this directory: strict JSON member readers. An absent or null member leaves
// the field as it is; a member of another type fails, as a typed decoder would.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qx::auth::atproto::oauth::detail {

// Parses a whole document that must be an object (or null, read as an empty object).
platform::Result<nlohmann::json> ParseObject(std::string_view text);

platform::Status read(const nlohmann::json& obj, const char* key, std::string* out);
platform::Status read(const nlohmann::json& obj, const char* key, bool* out);
platform::Status read(const nlohmann::json& obj, const char* key, std::optional<bool>* out);
platform::Status read(const nlohmann::json& obj, const char* key, long long* out);  // integers only
platform::Status read(const nlohmann::json& obj, const char* key, std::vector<std::string>* out);

}  // namespace qx::auth::atproto::oauth::detail
