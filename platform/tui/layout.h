#pragma once
// Joining and placing blocks of terminal text (escape sequences allowed, widths in cells).
// Stateless; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.h"

namespace platform::tui {

// Blocks side by side. Shorter blocks get blank lines placed by `pos` (kTop, kCenter,
// kBottom: round(extra * pos) lines above); every line is padded to its block's width.
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);

// Blocks one above the other, every line padded to the widest line by `pos` (kLeft,
// kCenter, kRight: round(extra * pos) spaces before the line).
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);

// The block placed in an area of `width` cells (`height` lines), surrounded by spaces.
// A block as wide (high) as the area or wider (higher) is left as it is in that direction.
std::string PlaceHorizontal(int width, Position pos, std::string_view block);
std::string PlaceVertical(int height, Position pos, std::string_view block);
std::string Place(int width, int height, Position hpos, Position vpos, std::string_view block);

}  // namespace platform::tui
