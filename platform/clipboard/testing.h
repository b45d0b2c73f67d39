#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace platform::clipboard {

// Replaces the writer (an empty function restores the system's).
void SetWriterForTest(std::function<Status(std::string_view)> writer);

}  // namespace platform::clipboard
