// Screens that this build does not have yet: each opens the placeholder screen.
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"

namespace qx::ui::screens {

std::unique_ptr<Model> NewIngressHostScreen(Window& w, config::IngressHost) { return NewUnimplementedScreen(w, "Host"); }

}  // namespace qx::ui::screens
