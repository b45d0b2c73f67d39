/*
 * Lays a panel over a background line by line. PlaceOverlay splits both texts, clamps the position
 * and builds each covered line from three parts: the background left of the panel, the panel line,
 * and the background right of it. The right part has lost the escape sequences that came before
 * it, so cutLeft collects them on the way to the cut and writes them again in front. Blanks fill
 * the gaps that short lines and halved wide characters leave.
 */
#include "internal/ui/components/overplace/overplace.h"

#include <algorithm>

#include "platform/tui/ansi.h"

namespace qx::ui::components::overplace {
namespace {

using platform::tui::Piece;

// ASCII letters end a sequence. "[" (91) lies between the two ranges, so "\x1b[31m" runs on to its
// "m".
bool EndsSequence(char c) { return (c >= 64 && c <= 90) || (c >= 97 && c <= 122); }

// The line cut to `width` cells: escape sequences before the cut stay, nothing appended.
std::string CutRight(std::string_view line, int width) {
  std::string out;
  int pos = 0;
  platform::tui::ForEachPiece(line, [&](const Piece& p) {
    // A wide character that would cross the cut is left out whole, so the result can be a cell
    // short: "日" cut to 1 gives nothing, and PlaceOverlay pads it.
    if (!p.escape && pos + p.width > width) return false;
    out.append(p.text);
    pos += p.width;
    return true;
  });
  return out;
}

// A negative count has to become 0 before the cast, which would turn it into a huge size.
std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(0, n)), ' '); }

}  // namespace

std::pair<std::vector<std::string>, int> getLines(std::string_view text) {
  auto lines = platform::tui::SplitLines(text);
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, platform::tui::Width(l));
  return {std::move(lines), widest};
}

// `escape` gathers the sequences seen since the last reset, and `pos` counts printed cells. For
// "\x1b[32mab\x1b[1mcd" cut at 3, both sequences are gathered before "d" is reached, giving
// "\x1b[32m\x1b[1md".
std::string cutLeft(std::string_view line, int cut) {
  std::string escape, out;
  int pos = 0;
  bool in_escape = false;
  // Characters, with escape sequences walked character by character.
  platform::tui::ForEachPiece(line, [&](const Piece& piece) {
    auto chars = piece.escape ? piece.text.size() : 1;
    for (size_t i = 0; i < chars; ++i) {
      std::string_view ch = piece.escape ? piece.text.substr(i, 1) : piece.text;
      int width = 0;
      bool escape_char = ch.front() == '\x1b' || in_escape;
      if (escape_char) {
        escape += ch;
        in_escape = true;
        if (ch.size() == 1 && EndsSequence(ch.front())) {
          in_escape = false;
          // After a full reset none of the earlier styling is in force, so it must not be repeated
          // at the cut.
          if (escape.ends_with("[0m")) escape.clear();
        }
      } else {
        width = piece.width;
      }
      if (pos >= cut) {
        if (out.empty()) {
          out += escape;  // the styling in force at the cut
          if (pos - cut > 1) {
            out += ' ';
            continue;
          }
          if (escape_char) continue;  // already written as part of the buffer
        }
        out += ch;
      }
      pos += width;
    }
    return true;
  });
  return out;
}

std::string PlaceOverlay(int x, int y, std::string_view fg, std::string_view bg) {
  auto [fg_lines, fg_width] = getLines(fg);
  auto [bg_lines, bg_width] = getLines(bg);
  int fg_height = static_cast<int>(fg_lines.size());
  int bg_height = static_cast<int>(bg_lines.size());
  if (fg_width >= bg_width && fg_height >= bg_height) return std::string(fg);
  // A panel wider than the background makes x negative, for example 3 - 4 = -1; the left part is
  // then skipped and the panel starts the line.
  x = std::min(std::max(x, 0), bg_width - fg_width);
  y = std::min(std::max(y, 0), bg_height - fg_height);

  std::string out;
  for (int row = 0; row < bg_height; ++row) {
    if (row > 0) out += '\n';
    const std::string& line = bg_lines[static_cast<size_t>(row)];
    if (row < y || row >= y + fg_height) {
      out += line;
      continue;
    }
    int pos = 0;
    if (x > 0) {
      std::string left = CutRight(line, x);
      out += left;
      pos = platform::tui::Width(left);
      if (pos < x) {
        out += Spaces(x - pos);
        pos = x;
      }
    }
    const std::string& panel = fg_lines[static_cast<size_t>(row - y)];
    out += panel;
    pos += platform::tui::Width(panel);
    std::string right = cutLeft(line, pos);
    int line_width = platform::tui::Width(line);
    int right_width = platform::tui::Width(right);
    // A wide character halved by the panel's right edge is dropped by cutLeft; the blank in its
    // place keeps the rest in its columns. When the line ends before the panel does, the
    // difference is negative and nothing is added.
    if (right_width <= line_width - pos) out += Spaces(line_width - pos - right_width);
    out += right;
  }
  return out;
}

}  // namespace qx::ui::components::overplace
