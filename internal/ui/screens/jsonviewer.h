#pragma once
// Pieces of the JSON viewer screen (NewJSONViewer in constructors.h) that tests reach.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qx::ui::screens {

// The string value of a JSON member line (`"key": "value"`), exactly as written between
// its quotes (escapes not decoded); the error "no value found in current line (values
// must be strings)" for any other line.
platform::Result<std::string> matchValue(std::string_view line);

}  // namespace qx::ui::screens
