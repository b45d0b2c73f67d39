#pragma once
// The system clipboard: text goes to the first clipboard program found on PATH
// (wl-copy, xclip, xsel, pbcopy), started without a shell.
#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace platform::clipboard {

// Writes `text` to the system clipboard; an error when no program is found or it fails.
Status WriteAll(std::string_view text);

}  // namespace platform::clipboard
