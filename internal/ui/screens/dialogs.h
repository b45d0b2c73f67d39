#pragma once
// The small screens that the window and other screens push for short interactions: the alert,
// confirmation and help panels (overlays drawn over the screen below), the error screen and
// the placeholder for features that do not exist yet.
#include <memory>
#include <string>

#include "internal/ui/screens/screens.h"
#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace qx::ui::components::form {
class Form;
}

namespace qx::ui::screens {

// The message of a confirmation answered no; no screen acts on it.
struct cancel {};

std::unique_ptr<Model> NewAlertScreen(Window& window, std::string prompt, std::string title);
// On "y" delivers `completion` after the uncovered screen's Init; on "n" delivers cancel.
std::unique_ptr<Model> NewConfirmationScreen(Window& window, std::string prompt, platform::tui::Msg completion);
std::unique_ptr<Model> NewErrorScreen(Window& window, platform::Error err);
// The help of the screen now on top (or the default help).
std::unique_ptr<Model> NewHelpScreen(Window& window);
std::unique_ptr<Model> NewUnimplementedScreen(Window& window, std::string title);
// Runs `write` at once when nothing exists at `file` (a failed lookup counts as existing);
// otherwise asks "A file named %s already exists. Overwrite it?", whose yes delivers
// ConfirmWriteMsg with `file`.
platform::tui::Cmd WriteOrConfirmOverwrite(Window& window, const std::string& file, platform::tui::Cmd write);
// The screen around a form; it takes "q" as text.
std::unique_ptr<Model> NewFormScreen(Window& window, std::shared_ptr<components::form::Form> form);

bool IsHelpScreen(const Model* m);
bool IsConfirmationScreen(const Model* m);
bool IsErrorScreen(const Model* m);

}  // namespace qx::ui::screens
