#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <memory>

#include "platform/tui/color.h"

namespace platform::tui {

// Replaces the process's default renderer (DefaultStyleRenderer).
void SetDefaultStyleRenderer(std::shared_ptr<StyleRenderer> r);

}  // namespace platform::tui
