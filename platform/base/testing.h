#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <functional>
#include <string_view>

#include "platform/base/log.h"

namespace platform::log {

// Every line also goes to the hook (nullptr removes it).
void SetHook(std::function<void(Level, std::string_view)> hook);

}  // namespace platform::log
