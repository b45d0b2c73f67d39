/*
 * Lays out multi-line text by splitting blocks into lines, padding them with spaces or blank
 * lines, and joining them with newlines. Share decides how much padding goes before the content,
 * and callers put the remainder after it, so the two parts add up exactly. Widths come from Width
 * rather than string length, since escape sequences take bytes but no cells.
 */
#include "platform/tui/layout.h"

#include <algorithm>
#include <cmath>

#include "platform/tui/ansi.h"

namespace platform::tui {
namespace {

std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(0, n)), ' '); }

// Halves round away from zero: 3 spare cells at 0.5 give 2 before, leaving 1 after.
int Share(int extra, Position pos) { return static_cast<int>(std::lround(extra * std::clamp(pos, 0.0, 1.0))); }

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return blocks.front();
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(Width(b));
    height = std::max(height, split.back().size());
  }
  for (auto& lines : split) {
    int extra = static_cast<int>(height - lines.size());
    int above = Share(extra, pos);
    // These lines stay empty here; the row loop below pads them to the block's width, keeping
    // later blocks in their columns.
    lines.insert(lines.begin(), static_cast<size_t>(above), std::string());
    lines.insert(lines.end(), static_cast<size_t>(extra - above), std::string());
  }
  std::vector<std::string> out(height);
  for (size_t i = 0; i < split.size(); ++i) {
    for (size_t row = 0; row < height; ++row) {
      out[row] += split[i][row] + Spaces(widths[i] - Width(split[i][row]));
    }
  }
  return Join(out);
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return blocks.front();
  std::vector<std::string> lines;
  int widest = 0;
  for (const auto& b : blocks) {
    for (auto& line : SplitLines(b)) lines.push_back(std::move(line));
    widest = std::max(widest, Width(b));
  }
  for (auto& line : lines) {
    // Each line is aligned on its own, unlike in PlaceHorizontal, which shifts the block as a
    // whole.
    int extra = widest - Width(line);
    if (extra <= 0) continue;
    int before = Share(extra, pos);
    line = Spaces(before) + line + Spaces(extra - before);
  }
  return Join(lines);
}

std::string PlaceHorizontal(int width, Position pos, std::string_view block) {
  int content = Width(block);
  int gap = width - content;
  if (gap <= 0) return std::string(block);
  auto lines = SplitLines(block);
  for (auto& line : lines) {
    // Below kRight this shortfall goes after the text, keeping left edges aligned: "abcd" over
    // "ab" centred in 10 gives both 3 spaces before, then 3 and 5 after.
    int short_by = content - Width(line);
    if (pos >= kRight) {
      line = Spaces(gap + short_by) + line;
    } else {
      int before = Share(gap, pos);
      line = Spaces(before) + line + Spaces(gap - before + short_by);
    }
  }
  return Join(lines);
}

std::string PlaceVertical(int height, Position pos, std::string_view block) {
  auto lines = SplitLines(block);
  int gap = height - static_cast<int>(lines.size());
  if (gap <= 0) return std::string(block);
  std::string blank = Spaces(Width(block));
  int above = Share(gap, pos);
  lines.insert(lines.begin(), static_cast<size_t>(above), blank);
  lines.insert(lines.end(), static_cast<size_t>(gap - above), blank);
  return Join(lines);
}

std::string Place(int width, int height, Position hpos, Position vpos, std::string_view block) {
  // Width goes first so that the blank lines added vertically match the widened block.
  return PlaceVertical(height, vpos, PlaceHorizontal(width, hpos, block));
}

}  // namespace platform::tui
