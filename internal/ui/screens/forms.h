#pragma once
// Small rules of the entity and settings forms, visible to their tests.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::ui::screens {

// The port of a form's text: a whole decimal number with an optional sign, within the
// signed 64-bit range, keeps its low 32 bits; any other text (the empty one too) is 0.
// Always present: a port saved from a form is never absent.
std::optional<uint32_t> Uint32ValuePtr(std::string_view text);

}  // namespace qx::ui::screens
