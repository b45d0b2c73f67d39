// Screens that this build does not have yet: each opens the placeholder screen.
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"

namespace qx::ui::screens {

std::unique_ptr<Model> NewCallingApiScreen(Window& w, config::CallingApi) { return NewUnimplementedScreen(w, "API"); }
std::unique_ptr<Model> NewServingApiScreen(Window& w, config::ServingApi) { return NewUnimplementedScreen(w, "API"); }

}  // namespace qx::ui::screens
