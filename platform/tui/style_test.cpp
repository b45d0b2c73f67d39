/*
 * Pins down the exact output of the terminal text code with tables of input and expected text:
 * measuring, cleaning, cutting and wrapping first, then colours, styles, borders and the joining
 * of blocks. The style tables hold finished Style values built from one base with a fixed profile,
 * so the expected escape codes don't depend on the default renderer. The one test that changes
 * that default puts it back.
 */
#include "platform/tui/style.h"

#include <gtest/gtest.h>

#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"
#include "platform/tui/testing.h"

namespace platform::tui {
namespace {

std::shared_ptr<StyleRenderer> Ansi() { return std::make_shared<StyleRenderer>(Profile::kAnsi); }

TEST(TuiAnsiTest, WidthSkipsEscapesAndCountsWideCells) {
  struct Case {
    std::string text;
    int width;
    int height;
  };
  // Height is the number of line breaks plus one, so empty text is one line high and "a\nbcd\n" is
  // three.
  const Case cases[] = {
      {"", 0, 1},
      {"abc", 3, 1},
      {"\x1b[1;33mab\x1b[0m", 2, 1},
      {"日本", 4, 1},       // wide characters: two cells each
      {"e\xcc\x81", 1, 1},  // e + combining acute
      {"a\nbcd\n", 3, 3},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4, 1},  // OSC hyperlink
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Width(c.text), c.width);
    EXPECT_EQ(Height(c.text), c.height);
  }
}

TEST(TuiAnsiTest, StripControlRemovesEverythingThatDrivesATerminal) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x07"
  // directly followed by "c" would be one longer escape. "\xc2\x9b" is the UTF-8 form of the
  // one-character CSI, so "31m" goes with it and only "z" is left.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\x1b[2Jb\x07"
       "c\r\n",
       "abc\n"},                   // CSI, bell, carriage return
      {"\x1b]0;title\x07x", "x"},  // OSC title
      {"\x1bP1$r\x1b\\y", "y"},    // DCS
      {"\xc2\x9b"
       "31mz",
       "z"},  // 8-bit CSI
      {"tab\there", "tab\there"},
      {"bad\xff", "bad\xef\xbf\xbd"},  // invalid UTF-8
      {"日本\x7f", "日本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripControl(c.in), c.out);
  }
}

TEST(TuiAnsiTest, TruncateAndWrap) {
  struct Case {
    std::string in;
    int width;
    std::string tail, out;
  };
  // The tail counts towards the width: "hello" in 4 cells is three letters and the ellipsis. A
  // wide character that doesn't fit is dropped whole, so "日本語" in 3 cells fills only 2.
  const Case cases[] = {
      {"hello", 5, "", "hello"}, {"hello", 3, "", "hel"},
      {"hello", 4, "…", "hel…"}, {"\x1b[1mhello\x1b[0m", 3, "", "\x1b[1mhel\x1b[0m"},  // the reset survives
      {"日本語", 3, "", "日"},   {"hello", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Truncate(c.in, c.width, c.tail), c.out);
  }
  // "the quick" takes 9 cells and " brown" would pass 10, so the line breaks there and the space
  // is dropped. A word longer than the width is split, and existing line breaks stay.
  EXPECT_EQ(Wrap("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(Wrap("ab\ncd ef", 3), "ab\ncd\nef");
}

TEST(TuiColorTest, SequencesFollowTheProfile) {
  struct Case {
    Color c;
    Profile p;
    bool bg;
    std::string out;
  };
  // Colours 0 to 7 map to 30 and up, 8 to 15 to 90 and up, and backgrounds are ten higher: 12
  // gives 94, and 8 as a background gives 100. Hex colours are reduced to what the profile has:
  // 0x30 is 48, which the 256-colour grey ramp holds at 8 + 10 * 4, entry 232 + 4 = 236.
  const Case cases[] = {
      {"3", Profile::kAnsi, false, "33"},
      {"12", Profile::kTrueColor, false, "94"},
      {"8", Profile::kAnsi, true, "100"},
      {"208", Profile::kAnsi256, false, "38;5;208"},
      {"#303030", Profile::kTrueColor, true, "48;2;48;48;48"},
      {"#303030", Profile::kAnsi256, true, "48;5;236"},
      {"#303030", Profile::kAnsi, true, "40"},
      {"#ff0000", Profile::kAnsi, false, "91"},
      {"3", Profile::kAscii, false, ""},
      {"", Profile::kTrueColor, false, ""},
      {"nope", Profile::kTrueColor, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.c.Sequence(c.p, c.bg), c.out);
  }
}

TEST(TuiStyleTest, RendersExactText) {
  const Style s(Ansi());
  struct Case {
    const char* name;
    Style style;
    std::string in, out;
  };
  // In "lines styled apart" the filling space follows the reset, as the style has no background to
  // colour it with. In "inline cut" the width doesn't wrap inline text, so it is MaxWidth that
  // shortens it to "abc".
  const Case cases[] = {
      {"plain", s, "hi", "hi"},
      {"foreground", s.Foreground("3"), "hi", "\x1b[33mhi\x1b[0m"},
      {"bold bright", s.Bold().Foreground("12"), "hi", "\x1b[1;94mhi\x1b[0m"},
      {"attributes", s.Italic().Faint().Underline().Reverse().Strikethrough(), "x", "\x1b[2;3;4;7;9mx\x1b[0m"},
      {"lines styled apart", s.Foreground("1"), "a\nbc", "\x1b[31ma\x1b[0m \n\x1b[31mbc\x1b[0m"},
      {"padding", s.Padding(0, 1, 0, 2), "ab", "  ab "},
      {"padding lines", s.Padding(1, 1), "ab", "    \n ab \n    "},
      {"padding in background", s.Background("4").PaddingLeft(1), "a", "\x1b[44m \x1b[0m\x1b[44ma\x1b[0m"},
      {"width left", s.Width(5), "ab", "ab   "},
      {"width right", s.Width(5).Align(kRight), "ab", "   ab"},
      {"width centre", s.Width(5).Align(kCenter), "ab", " ab  "},
      {"widest line", s.Align(kRight), "a\nbcd", "  a\nbcd"},
      {"wrap at width", s.Width(5), "aaa bbb", "aaa  \nbbb  "},
      {"wrap inside padding", s.Width(5).Padding(0, 1), "aa bb", " aa  \n bb  "},
      {"height bottom", s.Height(3).AlignVertical(kBottom), "x", " \n \nx"},
      {"inline", s.Inline().Padding(1), "a\nb", "ab"},
      {"inline cut", s.Inline().Width(3).MaxWidth(3), "abcdef", "abc"},
      {"max height", s.MaxHeight(2), "a\nb\nc", "a\nb"},
      {"tabs", s, "a\tb", "a    b"},
      {"margin", s.Margin(1, 2), "x", "     \n  x  \n     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render(c.in), c.out);
  }
}

TEST(TuiStyleTest, RendersBorders) {
  const Style s(Ansi());
  struct Case {
    const char* name;
    Style style;
    std::string in, out;
  };
  // In the coloured case each edge and side piece has its own codes and reset, which leaves the
  // "a" between them unstyled.
  const Case cases[] = {
      {"normal", s.BorderStyle(NormalBorder()), "ab\nc", "┌──┐\n│ab│\n│c │\n└──┘"},
      {"rounded", s.BorderStyle(RoundedBorder()), "a", "╭─╮\n│a│\n╰─╯"},
      {"double", s.BorderStyle(DoubleBorder()), "a", "╔═╗\n║a║\n╚═╝"},
      {"hidden", s.BorderStyle(HiddenBorder()), "a", "   \n a \n   "},
      {"thick coloured", s.BorderStyle(ThickBorder()).BorderForeground("8"), "a",
       "\x1b[90m┏━┓\x1b[0m\n\x1b[90m┃\x1b[0ma\x1b[90m┃\x1b[0m\n\x1b[90m┗━┛\x1b[0m"},
      {"top and bottom", s.BorderStyle(NormalBorder()).BorderSides(true, false, true, false), "ab", "──\nab\n──"},
      {"bottom only", s.BorderStyle(NormalBorder()).BorderSides(false, false, true, false), "ab", "ab\n──"},
      {"left and top", s.BorderStyle(NormalBorder()).BorderSides(true, false, false, true), "a", "┌─\n│a"},
      {"padding inside", s.BorderStyle(NormalBorder()).Padding(0, 1), "a", "┌───┐\n│ a │\n└───┘"},
      {"margin outside", s.BorderStyle(NormalBorder()).Margin(0, 0, 0, 1), "a", " ┌─┐\n │a│\n └─┘"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render(c.in), c.out);
  }
  // Margins 2 + 2, padding 1 + 1 and border 1 + 1 make 8.
  EXPECT_EQ(s.BorderStyle(NormalBorder()).Padding(0, 1).Margin(0, 2).GetHorizontalFrameSize(), 8);
  EXPECT_EQ(s.BorderStyle(NormalBorder()).BorderSides(true, false, true, false).GetVerticalFrameSize(), 2);
}

TEST(TuiStyleTest, AsciiProfileDropsColoursKeepsAttributes) {
  Style s(std::make_shared<StyleRenderer>(Profile::kAscii));
  // With the colour dropped no parameters are left, so there is no reset either.
  EXPECT_EQ(s.Foreground("3").Render("x"), "x");
  EXPECT_EQ(s.Foreground("3").Bold().Render("x"), "\x1b[1mx\x1b[0m");
}

TEST(TuiStyleTest, UnboundStylesFollowTheDefaultStyleRenderer) {
  // The default outlives this test, so it is saved here and restored at the end; EXPECT_EQ, unlike
  // ASSERT_EQ, goes on to that line after a failure.
  auto before = DefaultStyleRenderer();
  SetDefaultStyleRenderer(std::make_shared<StyleRenderer>(Profile::kAnsi256));
  EXPECT_EQ(Style().Background("#303030").Render("x"), "\x1b[48;5;236mx\x1b[0m");
  SetDefaultStyleRenderer(before);
}

TEST(TuiLayoutTest, JoinsAndPlaces) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Blocks are filled with spaces to a common size before joining. "x" beside three lines has 2
  // spare lines, so centring puts one above it. "日" already takes 2 cells and needs one space to
  // match "abc". A block larger than the place it is given comes back unchanged.
  const Case cases[] = {
      {"horizontal top", JoinHorizontal(kTop, {"a\nb", "cc"}), "acc\nb  "},
      {"horizontal bottom", JoinHorizontal(kBottom, {"a\nb", "cc"}), "a  \nbcc"},
      {"horizontal centre", JoinHorizontal(kCenter, {"a\nb\nc", "x"}), "a \nbx\nc "},
      {"horizontal styled", JoinHorizontal(kTop, {"\x1b[1ma\x1b[0m", "b\nc"}), "\x1b[1ma\x1b[0mb\n c"},
      {"vertical left", JoinVertical(kLeft, {"a", "bcd"}), "a  \nbcd"},
      {"vertical right", JoinVertical(kRight, {"a", "bcd"}), "  a\nbcd"},
      {"vertical centre", JoinVertical(kCenter, {"a", "bcd"}), " a \nbcd"},
      {"vertical wide", JoinVertical(kLeft, {"日", "abc"}), "日 \nabc"},
      {"place", Place(5, 3, kCenter, kCenter, "x"), "     \n  x  \n     "},
      {"place right", PlaceHorizontal(4, kRight, "a\nbc"), "   a\n  bc"},
      {"place bottom", PlaceVertical(3, kBottom, "ab"), "  \n  \nab"},
      {"place too small", Place(1, 1, kCenter, kCenter, "abc"), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace platform::tui
