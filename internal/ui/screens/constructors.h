#pragma once
// Constructors of every screen, so that screens can open each other. Each screen's own
// .cpp defines its constructor.
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/ui/screens/screens.h"
#include "platform/tui/tea.h"

namespace qx::ui::components::pages {
struct Page;
}

namespace qx::ui::screens {

class Window;

// A Markdown page with links to its children.
std::unique_ptr<Model> NewTextScreen(Window& window, const components::pages::Page& page);
std::unique_ptr<Model> NewBuildInfoScreen(Window& window);
std::unique_ptr<Model> NewProxyScreen(Window& window);
std::unique_ptr<Model> NewProxyPickerScreen(Window& window);
std::unique_ptr<Model> NewJSONViewer(Window& window, std::string title, std::string content);

std::unique_ptr<Model> NewCallingScreen(Window& window);
std::unique_ptr<Model> NewServingScreen(Window& window);
std::unique_ptr<Model> NewIngressScreen(Window& window);

std::unique_ptr<Model> NewTrafficScreen(Window& window, std::string description, std::string tag,
                                        platform::tui::Cmd update);
std::unique_ptr<Model> NewTrafficItemScreen(Window& window, std::shared_ptr<const storage::traffic::Traffic> record);

// pattern: a regular expression that listed file names must match; none lists every file.
std::unique_ptr<Model> NewFilePickerForReadingScreen(Window& window, std::optional<std::string> pattern,
                                                     std::string prompt, std::string tag);
std::unique_ptr<Model> NewFilePickerForWritingScreen(Window& window, std::optional<std::string> pattern,
                                                     std::string file_name, std::string prompt, std::string tag);

std::unique_ptr<Model> NewCallingApiScreen(Window& window, config::CallingApi api);
std::unique_ptr<Model> NewServingApiScreen(Window& window, config::ServingApi api);
std::unique_ptr<Model> NewCallingOperationScreen(Window& window, config::CallingApi api,
                                                 config::ApiOperation operation);
std::unique_ptr<Model> NewServingOperationScreen(Window& window, config::ServingApi api,
                                                 config::ApiOperation operation);
std::unique_ptr<Model> NewIngressHostScreen(Window& window, config::IngressHost host);
// The browser sign-in sessions of the ingress host `host`.
std::unique_ptr<Model> NewIngressHostSessionsScreen(Window& window, std::string host);
std::unique_ptr<Model> NewIngressBlocksScreen(Window& window);

// Entity forms (no entity: add one) and the modes' settings forms.
std::unique_ptr<Model> NewCallingApiFormScreen(Window& window, std::optional<config::CallingApi> api);
std::unique_ptr<Model> NewServingApiFormScreen(Window& window, std::optional<config::ServingApi> api);
std::unique_ptr<Model> NewIngressHostFormScreen(Window& window, std::optional<config::IngressHost> host);
// The operation forms write the whole API record passed in; serving operations are only edited.
std::unique_ptr<Model> NewCallingApiOperationFormScreen(Window& window, config::CallingApi api,
                                                        std::optional<config::ApiOperation> operation);
std::unique_ptr<Model> NewServingApiOperationFormScreen(Window& window, config::ServingApi api,
                                                        config::ApiOperation operation);
std::unique_ptr<Model> NewCallingConfigScreen(Window& window);
std::unique_ptr<Model> NewServingConfigScreen(Window& window);
std::unique_ptr<Model> NewIngressConfigScreen(Window& window);

std::unique_ptr<Model> NewCallingSecretsScreen(Window& window);

}  // namespace qx::ui::screens
