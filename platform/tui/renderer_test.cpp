/*
 * Checks the bytes a terminal would receive: first single lines cut and cleaned by FitLine, then
 * whole frames drawn in sequence. The frame test is one running story: what a frame writes depends
 * on the rows left by the frame before it, so its steps can't be reordered or run alone.
 */
#include "platform/tui/renderer.h"

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

TEST(FitLine, CutsByCellsKeepingEscapes) {
  struct Case {
    std::string line;
    int width;
    std::string want;
    int cells;
  };
  const Case cases[] = {
      {"hello", 10, "hello", 5},
      {"hello", 3, "hel", 3},
      {"漢字かな", 5, "漢字", 4},  // a wide character never straddles the edge
      {"漢字かな", 6, "漢字か", 6},
      {"e\u0301x", 1, "e\u0301", 1},  // a combining mark stays with its base
      {"\x1b[31mred\x1b[0m", 2, "\x1b[31mre\x1b[0m", 2},
      {"a\tb", 0, "a       b", 9},
      {"a\x07"
       "b\rc",
       0, "abc", 3},  // control characters would move the cursor
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 2, "\x1b]8;;http://x\x1b\\li\x1b]8;;\x1b\\", 2},
      {"ab\xff", 0, "ab\xef\xbf\xbd", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // FitLine counts up from 0, so -1 can only remain if the count was not written.
    int cells = -1;
    EXPECT_EQ(FitLine(c.line, c.width, &cells), c.want);
    EXPECT_EQ(cells, c.cells);
  }
}

TEST(FrameRenderer, DrawsWholeThenOnlyChangedLines) {
  FrameRenderer r({.alt_screen = true});
  const std::string start = r.Start();
  EXPECT_NE(start.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(start.find("\x1b[?25l"), std::string::npos);
  // Five cells make "three" fill its row exactly, and three rows leave no room for "four".
  r.Resize(5, 3);

  const std::string first = r.Frame("one\ntwo\nthree\nfour");
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("\x1b[1;1Hone\x1b[K"), std::string::npos);
  EXPECT_NE(first.find("\x1b[3;1Hthree"), std::string::npos);
  // A full-width line is not followed by an erase (it would wipe its last cell).
  EXPECT_EQ(first.find("three\x1b[K"), std::string::npos);
  EXPECT_EQ(first.find("four"), std::string::npos);  // below the screen

  // "four" was cut before the rows were stored, so this view matches them and yields no bytes.
  EXPECT_EQ(r.Frame("one\ntwo\nthree"), "");
  EXPECT_EQ(r.Frame("one\n2\nthree"), "\x1b[2;1H2\x1b[K");
  // Row 1 is unchanged; rows 2 and 3 have no line in the new view and are erased one by one.
  EXPECT_EQ(r.Frame("one"), "\x1b[2;1H\x1b[0m\x1b[K\x1b[3;1H\x1b[0m\x1b[K");

  r.Resize(6, 3);
  EXPECT_NE(r.Frame("one").find("\x1b[2J"), std::string::npos);

  const std::string stop = r.Stop();
  EXPECT_NE(stop.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(stop.find("\x1b[?25h"), std::string::npos);
}

TEST(FrameRenderer, MouseReportingFollowsTheOption) {
  FrameRenderer with({.mouse_cell_motion = true});
  EXPECT_NE(with.Start().find("\x1b[?1002h\x1b[?1006h"), std::string::npos);
  EXPECT_NE(with.Stop().find("\x1b[?1002l"), std::string::npos);
  FrameRenderer without({});
  EXPECT_EQ(without.Start().find("\x1b[?1002h"), std::string::npos);
}

}  // namespace
}  // namespace platform::tui
