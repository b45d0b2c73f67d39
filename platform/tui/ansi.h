#pragma once
// Measuring and cutting terminal text that may carry escape sequences.
//
// A printed width counts terminal cells: escape sequences and control characters count 0,
// wide characters (most East Asian ones) count 2, combining marks 0. Widths come from
// utf8proc. Invalid UTF-8 bytes count as one cell each. Stateless; any thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tui {

// One piece of a text: an escape sequence (width 0) or one character.
struct Piece {
  std::string_view text;
  bool escape = false;
  int width = 0;  // cells
};

// Calls fn for every piece of text, in order. fn returns false to stop early.
void ForEachPiece(std::string_view text, const std::function<bool(const Piece&)>& fn);

// The printed width of the widest line of text.
int Width(std::string_view text);
// The number of lines of text (line breaks + 1; the empty text is one line).
int Height(std::string_view text);

// The text without escape sequences (measuring, comparing).
std::string StripAnsi(std::string_view text);

// Outside text made safe for a terminal: escape sequences and control characters removed
// (line breaks and tabs kept), invalid UTF-8 replaced by U+FFFD.
std::string StripControl(std::string_view text);

// One line cut so that it prints in at most `width` cells, `tail` included when the line
// is cut ("…" for an ellipsis). Escape sequences after the cut are kept (they may reset
// styling); a line that fits is returned unchanged.
std::string Truncate(std::string_view line, int width, std::string_view tail = {});

// Text wrapped to lines of at most `width` cells: at spaces where possible, words longer
// than a line broken hard. Existing line breaks stay; width <= 0 returns text unchanged.
std::string Wrap(std::string_view text, int width);

// Splits text at every "\n".
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace platform::tui
