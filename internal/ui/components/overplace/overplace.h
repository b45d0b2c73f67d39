#pragma once
// Draws one block of styled terminal text over another, keeping the background's styling
// to the left and right of the panel on every line it covers. Widths are printed cells
// (escape sequences 0, wide characters 2). Any thread.
#include <string>
#include <string_view>
#include <vector>

namespace qx::ui::components::overplace {

// fg over bg with its top left corner at column x, row y, clamped so that the panel stays
// inside the background; fg alone when it is at least as large as bg both ways.
std::string PlaceOverlay(int x, int y, std::string_view fg, std::string_view bg);

// The lines of text and the widest printed width among them.
std::pair<std::vector<std::string>, int> getLines(std::string_view text);

// The part of line right of column `cut`, led by the styling in force there.
std::string cutLeft(std::string_view line, int cut);

}  // namespace qx::ui::components::overplace
