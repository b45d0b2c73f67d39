#pragma once
// JSON values: reading any valid JSON text into nlohmann values, and writing such values
// through the program's one writer (writer.h), so that a value read and written again gets
// the same text form as everything else the program writes.
//   Parse: keys of a `json` come out sorted by byte order (a repeated key keeps its last
//   value); ParseOrdered keeps them in text order. Errors are values, never exceptions;
//   nesting deeper than 1000 levels is refused.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace platform::json {

// Error texts: "unexpected end of JSON input" for empty or cut-off text, otherwise
// "invalid JSON: <position and reason>". Kind kInvalidArgument.
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// Writes a value (members in the value's own order) with the given indentation.
std::string Write(const nlohmann::json& value, int indent = 2);
std::string Write(const nlohmann::ordered_json& value, int indent = 2);
void WriteValue(Writer& w, const nlohmann::json& value);
void WriteValue(Writer& w, const nlohmann::ordered_json& value);

}  // namespace platform::json
