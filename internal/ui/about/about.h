#pragma once
// The built-in manual: six Markdown pages, linked from the root page. Process-wide,
// built once and never changed; rendering runs on the caller's thread.
#include "internal/ui/components/pages/pages.h"

namespace qx::ui::about {

extern const components::pages::Page AboutQX;  // the root
extern const components::pages::Page AboutCalling;
extern const components::pages::Page AboutServing;
extern const components::pages::Page AboutIngress;
extern const components::pages::Page AboutTraffic;
extern const components::pages::Page AboutEnvoy;

}  // namespace qx::ui::about
