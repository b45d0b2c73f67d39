/*
 * Checks PlaceOverlay and its two helpers with small texts whose results can be counted by hand.
 * The cases cover clamping, panels as large as the background or larger, short lines, wide
 * characters and styling on both sides of a cut.
 */
#include "internal/ui/components/overplace/overplace.h"

#include <gtest/gtest.h>

namespace qx::ui::components::overplace {
namespace {

TEST(OverplaceTest, PlacesPanelsOverTheBackground) {
  const std::string bg = "aaaaa\nbbbbb\nccccc";
  struct Case {
    const char* name;
    int x, y;
    std::string fg, bg, out;
  };
  // Clamping example: "beyond" asks for 10, 10 on a 5 by 3 background with a 2 by 1 panel and
  // lands at x = 5 - 2 = 3, y = 3 - 1 = 2. In "wide characters" the panel covers the second half
  // of "日", so its first half becomes a blank. In "reset clears" the bold ended before the cut, so
  // "g" follows without a sequence.
  const Case cases[] = {
      {"inside", 1, 1, "XY", bg, "aaaaa\nbXYbb\nccccc"},
      {"negative", -3, -1, "XY", bg, "XYaaa\nbbbbb\nccccc"},
      {"beyond", 10, 10, "XY", bg, "aaaaa\nbbbbb\ncccXY"},
      {"as large", 0, 0, "12345\n12345\n12345", bg, "12345\n12345\n12345"},
      {"larger", 2, 2, "123456\n1\n1\n1", bg, "123456\n1\n1\n1"},
      {"wider not higher", 0, 0, "WXYZ", "abc\ndef", "WXYZ\ndef"},
      {"short line", 3, 1, "XY", "aaaaa\nb\nccccc", "aaaaa\nb  XY\nccccc"},
      {"to the end", 2, 0, "XY", "abcd\nefgh", "abXY\nefgh"},
      {"wide characters", 1, 0, "X", "日本語\nabcdef", " X本語\nabcdef"},
      {"styling kept right", 2, 0, "XY", "\x1b[31mredredred\x1b[0m\n", "\x1b[31mreXY\x1b[31medred\x1b[0m\n"},
      {"reset clears", 4, 0, "XY", "\x1b[1mab\x1b[0mcdefg\n", "\x1b[1mab\x1b[0mcdXYg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceOverlay(c.x, c.y, c.fg, c.bg), c.out);
  }
}

TEST(OverplaceTest, CutLeftCarriesTheStylingAtTheCut) {
  struct Case {
    std::string line;
    int cut;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 2, "cdef"},
      {"abc", 3, ""},
      {"\x1b[32mab\x1b[1mcd", 3, "\x1b[32m\x1b[1md"},
      {"ab\x1b[32mcd", 2, "\x1b[32mcd"},  // the sequence at the cut is written once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cutLeft(c.line, c.cut), c.out);
  }
  // The final newline yields an empty third line, and three characters of two cells each make the
  // width 6.
  auto [lines, width] = getLines("ab\n日本語\n");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(width, 6);
}

}  // namespace
}  // namespace qx::ui::components::overplace
