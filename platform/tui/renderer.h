#pragma once
// Turns successive views into the bytes that bring a terminal screen from one to the next.
//
// Every line is drawn at its row with absolute cursor moves; only lines that changed since
// the last frame are written again (the whole screen after a resize or a Repaint). Lines are
// cut to the terminal's width in cells (wide characters count 2, escape sequences 0) and the
// view to its height, so a frame never wraps or scrolls the screen. Not thread-safe: the
// program's loop owns it.
#include <string>
#include <string_view>
#include <vector>

namespace platform::tui {

struct RendererOptions {
  bool alt_screen = false;         // draw on the alternate screen, leave the main one as it was
  bool mouse_cell_motion = false;  // report presses, releases, the wheel and drags (SGR encoding)
};

class Renderer {
 public:
  explicit Renderer(RendererOptions options) : options_(options) {}

  // Sets the terminal up: alternate screen, hidden cursor, mouse and paste reporting.
  std::string Start();
  // Undoes Start: styles reset, reporting off, cursor shown, main screen back.
  std::string Stop();
  // The terminal's size in cells (0: unknown, nothing is cut); the next frame is whole.
  void Resize(int width, int height);
  // The next frame is drawn whole.
  void Repaint() { repaint_ = true; }
  // The bytes that show `view`; empty when nothing changed.
  std::string Frame(std::string_view view);

 private:
  RendererOptions options_;
  int width_ = 0;
  int height_ = 0;
  bool repaint_ = true;
  std::vector<std::string> lines_;  // the screen as last drawn, one entry per row
};

// A line cut to at most `width` cells (no cut when width <= 0); tabs become spaces and other
// control characters are dropped, escape sequences are kept. Sets *cells to its width.
std::string FitLine(std::string_view line, int width, int* cells);

}  // namespace platform::tui
