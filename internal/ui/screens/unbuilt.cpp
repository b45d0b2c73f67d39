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
std::unique_ptr<Model> NewCallingApiFormScreen(Window& w, std::optional<config::CallingApi>) {
  return NewUnimplementedScreen(w, "API");
}
std::unique_ptr<Model> NewServingApiFormScreen(Window& w, std::optional<config::ServingApi>) {
  return NewUnimplementedScreen(w, "API");
}
std::unique_ptr<Model> NewIngressHostFormScreen(Window& w, std::optional<config::IngressHost>) {
  return NewUnimplementedScreen(w, "Host");
}
std::unique_ptr<Model> NewCallingConfigScreen(Window& w) { return NewUnimplementedScreen(w, "Settings"); }
std::unique_ptr<Model> NewServingConfigScreen(Window& w) { return NewUnimplementedScreen(w, "Settings"); }
std::unique_ptr<Model> NewIngressConfigScreen(Window& w) { return NewUnimplementedScreen(w, "Settings"); }
std::unique_ptr<Model> NewCallingSecretsScreen(Window& w) { return NewUnimplementedScreen(w, "Secrets"); }

}  // namespace qx::ui::screens
