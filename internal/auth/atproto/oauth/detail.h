#pragma once
// Private to this directory.
#include <string>
#include <string_view>

#include "internal/auth/atproto/oauth/oauth.h"

namespace qx::auth::atproto::oauth::detail {

// Parses any address (no safety checks); the error is the parser's.
platform::Result<Url> ParseUrl(std::string_view address);
// The address with its path replaced and its fragment dropped (query kept).
std::string WithPath(std::string_view address, std::string_view path);
// A random (version 4) UUID in its 36-character text form.
platform::Result<std::string> NewUuid();

}  // namespace qx::auth::atproto::oauth::detail
