#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include "platform/curl/client.h"

namespace platform::curl {

// Applies `overrides` to every later request of the process; Reset drops them.
void SetTestOverrides(TestOverrides overrides);
void ResetTestOverrides();

}  // namespace platform::curl
