/*
 * Shows a window of height_ rows onto lines_, starting at offset_. Keys and wheel presses move the
 * offset, and View renders from it, cutting and padding each row when a width is set so that old
 * text is covered.
 */
#include "platform/tui/viewport.h"

#include <algorithm>

#include "platform/tui/ansi.h"

namespace platform::tui {

void Viewport::SetContent(std::string_view text) {
  std::string s(text);
  // Erasing the "\r" leaves pos on the "\n", and the search goes on from there.
  for (size_t pos = s.find("\r\n"); pos != std::string::npos; pos = s.find("\r\n", pos)) {
    s.erase(pos, 1);
  }
  lines_ = SplitLines(s);
  // Shorter content can leave the offset past the last line, which would show an empty window.
  if (offset_ > static_cast<int>(lines_.size()) - 1) GotoBottom();
}

void Viewport::SetYOffset(int offset) { offset_ = std::clamp(offset, 0, MaxOffset()); }

double Viewport::ScrollPercent() const {
  int scrollable = static_cast<int>(lines_.size()) - height_;
  // Content that fits counts as fully scrolled. Otherwise 100 lines in 20 rows at offset 40 give
  // 40 / 80 = 0.5.
  if (scrollable <= 0) return 1.0;
  return std::clamp(static_cast<double>(offset_) / scrollable, 0.0, 1.0);
}

Cmd Viewport::Update(const Msg& msg) {
  if (const auto* key = As<KeyMsg>(msg)) {
    if (key_map.page_down.Matches(*key))
      ViewDown();
    else if (key_map.page_up.Matches(*key))
      ViewUp();
    else if (key_map.half_page_down.Matches(*key))
      HalfViewDown();
    else if (key_map.half_page_up.Matches(*key))
      HalfViewUp();
    else if (key_map.down.Matches(*key))
      LineDown(1);
    else if (key_map.up.Matches(*key))
      LineUp(1);
  } else if (const auto* mouse = As<MouseMsg>(msg); mouse && mouse_wheel_enabled) {
    if (mouse->action == MouseAction::kPress && mouse->button == MouseButton::kWheelDown) {
      LineDown(mouse_wheel_delta);
    } else if (mouse->action == MouseAction::kPress && mouse->button == MouseButton::kWheelUp) {
      LineUp(mouse_wheel_delta);
    }
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  for (int row = 0; row < height_; ++row) {
    if (row > 0) out += '\n';
    // Rows past the last line come out blank, so the height stays the same.
    int index = offset_ + row;
    std::string line =
        index >= 0 && index < static_cast<int>(lines_.size()) ? lines_[static_cast<size_t>(index)] : std::string();
    if (width_ > 0) {
      line = Truncate(line, width_);
      line.append(static_cast<size_t>(std::max(0, width_ - tui::Width(line))), ' ');
    }
    out += line;
  }
  return out;
}

}  // namespace platform::tui
