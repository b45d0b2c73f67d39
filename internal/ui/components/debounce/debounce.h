#pragma once
// A delayed command that can be called off before it acts.
#include <chrono>
#include <functional>
#include <utility>

#include "platform/tui/tea.h"

namespace qx::ui::components::debounce {

// Returns a command that sleeps all of `d` (cancelling does not shorten the sleep), then,
// unless cancelled by then, runs `c` on the same task and yields its message; cancelled,
// it yields nothing. Nothing starts until the command runs. The cancel operation is
// idempotent and may be called from any thread; once the command has passed its check,
// cancelling has no effect.
std::pair<platform::tui::Cmd, std::function<void()>> CancelableForDuration(platform::tui::Cmd c,
                                                                           std::chrono::nanoseconds d);

}  // namespace qx::ui::components::debounce
