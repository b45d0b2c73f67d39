/*
 * Checks the palette by comparing rendered text with exact escape sequences. The fixture sets a
 * 16-colour renderer before each test and clears it afterwards, because the renderer is shared by
 * the whole process. Foreground indexes 0-7 come out as codes 30-37 and 8-15 as 90-97, which is
 * how to read the expected strings against the palette.
 */
#include "internal/ui/components/style/style.h"

#include <gtest/gtest.h>

namespace qx::ui::components::style {
namespace {

using platform::tui::Profile;
using platform::tui::StyleRenderer;

class PaletteTest : public testing::Test {
 protected:
  void SetUp() override { SetRenderer(std::make_shared<StyleRenderer>(Profile::kAnsi)); }
  void TearDown() override { SetRenderer(nullptr); }
};

TEST_F(PaletteTest, StatusStylesByRange) {
  struct Case {
    int status;
    std::string out;
  };
  const Case cases[] = {
      {200, "\x1b[97m200\x1b[0m"},
      {299, "\x1b[97m299\x1b[0m"},
      {301, "\x1b[36m301\x1b[0m"},
      {404, "\x1b[90m404\x1b[0m"},
      {503, "\x1b[31m503\x1b[0m"},
      {199, "199"},
      {600, "600"},
      {0, "0"},  // StatusInfo: unstyled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(FormatStatus(c.status), c.out);
  }
}

TEST_F(PaletteTest, RenderedPieces) {
  struct Case {
    std::string got, want;
  };
  // Spaces made by padding stand outside the escape codes, while spaces in the text itself are
  // inside them. On 16 colours the selected row's #303030 background degrades to black, code 40.
  const Case cases[] = {
      {FocusedSaveButton(), "\x1b[93m[ Save ]\x1b[0m"},
      {BlurredSaveButton(), "[ \x1b[34mSave\x1b[0m ]"},  // brackets stay unstyled
      {FocusedOKButton(), "\x1b[93m[ OK ]\x1b[0m"},
      {BlurredOKButton(), "[ \x1b[34mOK\x1b[0m ]"},
      {KeyInfo("esc", "back"), "\x1b[1;94mesc\x1b[0m back  "},
      {PropertyName().Render("Error: "), " \x1b[1;94mError: \x1b[0m"},
      {LittleStyle().Render(" 50%"), " \x1b[90m 50%\x1b[0m "},
      {Header().Render("x"), "\x1b[90m┏━━━┓\x1b[0m\n\x1b[90m┃\x1b[0m x \x1b[90m┃\x1b[0m\n\x1b[90m┗━━━┛\x1b[0m"},
      {ComponentTableStyle(true).Render("x"),
       "\x1b[33m┌─┐\x1b[0m\n\x1b[33m│\x1b[0mx\x1b[33m│\x1b[0m\n\x1b[33m└─┘\x1b[0m"},
      {DefaultTableStyles().Header.Render("ab"), "\x1b[90m───\x1b[0m\nab \n\x1b[90m───\x1b[0m"},
      {ComponentTableStyles().Header.Render("ab"), "ab \n\x1b[90m───\x1b[0m"},
      {DefaultTableStyles().Selected.Render("r"), "\x1b[1;37;40mr\x1b[0m"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
  auto list = ColorList();
  EXPECT_EQ(list.substr(0, list.find('\n', 0) + 1), "\tblack: \x1b[30mblack\x1b[0m\n");
  EXPECT_NE(list.find("\tbrightwhite: \x1b[97mbrightwhite\x1b[0m\n"), std::string::npos);
}

TEST_F(PaletteTest, RendererDecidesTheProfile) {
  // Replaces the fixture's renderer: with true colour the same background is sent as 48;48;48,
  // since 0x30 is 48.
  SetRenderer(std::make_shared<StyleRenderer>(Profile::kTrueColor));
  EXPECT_EQ(DefaultTableStyles().Selected.Render("r"), "\x1b[1;37;48;2;48;48;48mr\x1b[0m");
  // With none set, styles follow the process's own terminal.
  SetRenderer(nullptr);
  auto own = platform::tui::DefaultStyleRenderer();
  // The default renderer is changed in place, so its profile is saved first. EXPECT_EQ does not
  // end the test on a mismatch, so the restoring line is still reached.
  auto saved = own->ColorProfile();
  own->SetColorProfile(Profile::kAscii);
  EXPECT_EQ(NavBar().Render("t"), "t");
  own->SetColorProfile(saved);
}

}  // namespace
}  // namespace qx::ui::components::style
