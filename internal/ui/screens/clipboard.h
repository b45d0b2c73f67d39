#pragma once
// The system clipboard writer used by the screens that copy text.
#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace qx::ui::screens {

// Writes `text` to the system clipboard through the first clipboard tool found on PATH.
platform::Status WriteClipboard(std::string_view text);
// Tests: replaces the writer (none: the system's again).
void SetClipboardWriterForTest(std::function<platform::Status(std::string_view)> writer);

}  // namespace qx::ui::screens
