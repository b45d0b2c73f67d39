#pragma once
// Small text rules shared by screens. Any thread.
#include <string>
#include <string_view>

namespace qx::ui::components::labels {

// A display name as an entity id: spaces become "-", then lower case ("My API" → "my-api").
std::string Sanitize(std::string_view text);

// The traffic kind's arrow: "→" calling (1), "←" serving (2), "↕" ingress (3), else "?".
std::string KindIcon(int kind);

// A source address without its port: the text before the first ":", or all of it.
std::string JustTheAddress(std::string_view address);

}  // namespace qx::ui::components::labels
