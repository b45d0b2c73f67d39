#pragma once
// The screens of the stored secrets beyond the list (declared in constructors.h) and the
// masking of values in that list. Event loop only.
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/ui/screens/screens.h"

namespace qx::ui::screens {

class Window;

// One secret in full; "c" copies its value, "delete" removes it.
std::unique_ptr<Model> NewCallingSecretValueScreen(Window& window, config::Secret secret);
// The form that adds a secret (or replaces the one with the same id).
std::unique_ptr<Model> NewCallingSecretNewScreen(Window& window);

// The value with every character that starts at byte 4 up to the length less 4 shown as
// one "*"; values of at most 8 bytes stay whole.
std::string MaskSecret(std::string_view value);

}  // namespace qx::ui::screens
