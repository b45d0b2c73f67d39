/*
 * Pairs a sleeping command with a cancel function through one shared flag, which is read once,
 * after the sleep.
 */
#include "internal/ui/components/debounce/debounce.h"

#include <atomic>
#include <memory>
#include <thread>

namespace qx::ui::components::debounce {

std::pair<platform::tui::Cmd, std::function<void()>> CancelableForDuration(platform::tui::Cmd c,
                                                                           std::chrono::nanoseconds d) {
  // Held by both closures, so cancelling stays valid after the command has been destroyed, and the
  // reverse.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  platform::tui::Cmd delayed = [c = std::move(c), d, cancelled]() -> platform::tui::Msg {
    std::this_thread::sleep_for(d);
    if (cancelled->load() || !c) return {};
    return c();
  };
  return {std::move(delayed), [cancelled] { cancelled->store(true); }};
}

}  // namespace qx::ui::components::debounce
