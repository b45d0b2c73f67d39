#pragma once
// Viewport: a window of `height` lines over a longer text, scrolled by keys, the mouse
// wheel or the caller. Runs on the event loop only.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/keys.h"
#include "platform/tui/tea.h"

namespace platform::tui {

struct ViewportKeyMap {
  KeyBinding page_down{{"pgdown", " ", "f"}, "f/pgdn", "page down"};
  KeyBinding page_up{{"pgup", "b"}, "b/pgup", "page up"};
  KeyBinding half_page_up{{"u", "ctrl+u"}, "u", "½ page up"};
  KeyBinding half_page_down{{"d", "ctrl+d"}, "d", "½ page down"};
  KeyBinding up{{"up", "k"}, "↑/k", "up"};
  KeyBinding down{{"down", "j"}, "↓/j", "down"};
};

class Viewport {
 public:
  Viewport(int width = 0, int height = 0) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w) { width_ = w; }
  void SetHeight(int h) { height_ = h; }

  // Splits text into lines ("\r\n" counts as "\n"); an offset past the last line moves
  // to the bottom.
  void SetContent(std::string_view text);
  const std::vector<std::string>& Lines() const { return lines_; }

  int YOffset() const { return offset_; }
  // Clamped to 0 .. max(0, lines - height).
  void SetYOffset(int offset);
  // Sets the offset as given (callers that keep their own bounds).
  void SetYOffsetUnclamped(int offset) { offset_ = offset; }

  bool AtTop() const { return offset_ <= 0; }
  bool AtBottom() const { return offset_ >= MaxOffset(); }
  // 0 at the top to 1 at the bottom; 1 when everything fits.
  double ScrollPercent() const;
  int TotalLineCount() const { return static_cast<int>(lines_.size()); }

  void LineDown(int n) { SetYOffset(offset_ + n); }
  void LineUp(int n) { SetYOffset(offset_ - n); }
  void ViewDown() { LineDown(height_); }
  void ViewUp() { LineUp(height_); }
  void HalfViewDown() { LineDown(height_ / 2); }
  void HalfViewUp() { LineUp(height_ / 2); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxOffset()); }

  // Scrolls on the key map's keys and the mouse wheel. No command.
  Cmd Update(const Msg& msg);

  // Exactly `height` lines from the offset, blank lines filling up; with a width above 0
  // every line padded to it or cut at it.
  std::string View() const;

  ViewportKeyMap key_map;
  bool mouse_wheel_enabled = true;
  int mouse_wheel_delta = 3;  // lines per wheel step

 private:
  int MaxOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }

  int width_, height_;
  int offset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace platform::tui
