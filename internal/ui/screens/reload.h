#pragma once
// The context of the current reload's Envoy queries, shared by every window's main and
// proxy status screens: a new reload cancels the queries of the one before.
#include "platform/base/context.h"

namespace qx::ui::screens {

// Process-wide: one reload at a time per running qx, whichever screen asked.
// Cancels the previous reload's context and returns a new one (no deadline).
platform::Context NewReloadContext();

}  // namespace qx::ui::screens
