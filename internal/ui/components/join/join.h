#pragma once
// One line with a left part and a right-aligned part. Any thread.
#include <string>
#include <string_view>

namespace qx::ui::components::join {

// left, spaces, right, ending one column short of `width`; the two side by side when they
// do not fit.
std::string LeftAndRight(int width, std::string_view left, std::string_view right);

}  // namespace qx::ui::components::join
