// Screens that this build does not have yet: each opens the placeholder screen.
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"

namespace qx::ui::screens {

std::unique_ptr<Model> NewTextScreen(Window& w, const components::pages::Page&) { return NewUnimplementedScreen(w, "About"); }
std::unique_ptr<Model> NewBuildInfoScreen(Window& w) { return NewUnimplementedScreen(w, "Build"); }
std::unique_ptr<Model> NewProxyScreen(Window& w) { return NewUnimplementedScreen(w, "Proxy"); }
std::unique_ptr<Model> NewProxyPickerScreen(Window& w) { return NewUnimplementedScreen(w, "Versions"); }
std::unique_ptr<Model> NewCallingScreen(Window& w) { return NewUnimplementedScreen(w, "→"); }
std::unique_ptr<Model> NewServingScreen(Window& w) { return NewUnimplementedScreen(w, "←"); }
std::unique_ptr<Model> NewIngressScreen(Window& w) { return NewUnimplementedScreen(w, "↕"); }
std::unique_ptr<Model> NewFilePickerForReadingScreen(Window& w, std::optional<std::string>, std::string, std::string) {
  return NewUnimplementedScreen(w, "Open");
}
std::unique_ptr<Model> NewFilePickerForWritingScreen(Window& w, std::optional<std::string>, std::string, std::string,
                                                     std::string) {
  return NewUnimplementedScreen(w, "Save");
}
std::unique_ptr<Model> NewCallingApiScreen(Window& w, config::CallingApi) { return NewUnimplementedScreen(w, "API"); }
std::unique_ptr<Model> NewServingApiScreen(Window& w, config::ServingApi) { return NewUnimplementedScreen(w, "API"); }
std::unique_ptr<Model> NewIngressHostScreen(Window& w, config::IngressHost) { return NewUnimplementedScreen(w, "Host"); }

}  // namespace qx::ui::screens
