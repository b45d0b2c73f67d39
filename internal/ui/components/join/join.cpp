/*
 * Places two texts at the edges of a given width, measured in cells.
 */
#include "internal/ui/components/join/join.h"

#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::components::join {

std::string LeftAndRight(int width, std::string_view left, std::string_view right) {
  using platform::tui::JoinHorizontal;
  int gap = width - platform::tui::Width(left) - platform::tui::Width(right);
  // From here gap is at least 1, so gap - 1 cannot go negative: width 12 with two five-cell parts
  // leaves one space and fills 11 columns.
  if (gap <= 0) return JoinHorizontal(platform::tui::kTop, {std::string(left), std::string(right)});
  return JoinHorizontal(platform::tui::kTop,
                        {std::string(left), std::string(static_cast<size_t>(gap - 1), ' '), std::string(right)});
}

}  // namespace qx::ui::components::join
