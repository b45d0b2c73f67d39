#pragma once
// Private to this directory: a copy of the current process-wide settings.
#include "internal/auth/atproto/resolve/resolve.h"

namespace qx::auth::atproto::resolve {
Settings CurrentSettings();
}  // namespace qx::auth::atproto::resolve
