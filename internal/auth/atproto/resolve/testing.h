#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include "internal/auth/atproto/resolve/resolve.h"

namespace qx::auth::atproto::resolve {

// Replaces the process-wide settings (loopback peers); Reset restores the defaults.
void SetSettings(Settings settings);
void ResetSettings();

}  // namespace qx::auth::atproto::resolve
