// Screens that this build does not have yet: each opens the placeholder screen.
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"

namespace qx::ui::screens {

std::unique_ptr<Model> NewBuildInfoScreen(Window& w) { return NewUnimplementedScreen(w, "Build"); }
std::unique_ptr<Model> NewProxyPickerScreen(Window& w) { return NewUnimplementedScreen(w, "Versions"); }
std::unique_ptr<Model> NewJSONViewer(Window& w, std::string title, std::string) {
  return NewUnimplementedScreen(w, std::move(title));
}
std::unique_ptr<Model> NewCallingApiScreen(Window& w, config::CallingApi) { return NewUnimplementedScreen(w, "API"); }
std::unique_ptr<Model> NewServingApiScreen(Window& w, config::ServingApi) { return NewUnimplementedScreen(w, "API"); }
std::unique_ptr<Model> NewIngressHostScreen(Window& w, config::IngressHost) { return NewUnimplementedScreen(w, "Host"); }
std::unique_ptr<Model> NewCallingSecretsScreen(Window& w) { return NewUnimplementedScreen(w, "Secrets"); }

}  // namespace qx::ui::screens
