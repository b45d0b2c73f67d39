/*
 * One mutex guards one process-wide cancel function, so callers on different threads replace it in
 * turn, not together.
 */
#include "internal/ui/screens/reload.h"

#include <mutex>

namespace qx::ui::screens {

platform::Context NewReloadContext() {
  static std::mutex mu;
  static platform::CancelFunc reload_cancel;
  std::lock_guard lock(mu);
  reload_cancel();
  auto made = platform::Context::WithCancel(platform::Context::Background());
  reload_cancel = made.cancel;
  return made.ctx;
}

}  // namespace qx::ui::screens
