/*
 * Checks the help panel and the header hints against exact text. Most expectations are compared
 * without escape sequences, built by Panel, which repeats the padding rule of the real panel; a
 * few keep the sequences to pin the styling.
 */
#include "internal/ui/components/help/help.h"

#include <gtest/gtest.h>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::help {
namespace {

using platform::tui::Profile;
using platform::tui::StyleRenderer;

// The styles depend on the renderer that is set, so each test runs with a known colour profile.
class HelpTest : public testing::Test {
 protected:
  void SetUp() override { style::SetRenderer(std::make_shared<StyleRenderer>(Profile::kAnsi)); }
  void TearDown() override { style::SetRenderer(nullptr); }
};

// The panel's lines, each padded by one cell left and right to the same width.
std::string Panel(const std::vector<std::string>& lines) {
  // The width is that of the widest line in cells; each line is then filled up to it and gets one
  // more space on the right.
  size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, static_cast<size_t>(platform::tui::Width(l)));
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += " " + l + std::string(widest - static_cast<size_t>(platform::tui::Width(l)) + 1, ' ');
  }
  return out;
}

// The middle entry is a break and leaves no blank line in the panel. "esc" is right-aligned to 5
// cells, and "back" is filled to 5 and followed by a separating space, hence two spaces before the
// description.
TEST_F(HelpTest, PanelListsKeysPaddedToFiveCells) {
  Info info{"Main", "The main screen.", {CommandBack, {}, {"?", "help", "View help."}}};
  EXPECT_EQ(platform::tui::StripAnsi(String(info)),
            Panel({"Help for Main", "", "The main screen.", "", "Things you can do:", "",
                   "  esc back  Go back to the previous screen.", "    ? help  View help.", "",
                   "Press esc to close this panel."}));
  EXPECT_TRUE(String(info).starts_with(" \x1b[1;33mHelp for Main\x1b[0m"));
}

TEST_F(HelpTest, PanelWithoutCommandsHasNoKeySection) {
  EXPECT_EQ(platform::tui::StripAnsi(String(Info{"S", "D", {}})),
            Panel({"Help for S", "", "D", "", "Press esc to close this panel."}));
}

// Three breaks make four groups. The breaks at both ends leave the first and last groups empty.
TEST_F(HelpTest, HintGroupsSplitAtBreaks) {
  Info info{"S", "D", {{}, CommandBack, CommandHelp, {}, CommandQuit, {}}};
  auto groups = Help(info);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], "");
  EXPECT_EQ(groups[1], style::KeyInfo("esc", "back") + style::KeyInfo("?", "help"));
  EXPECT_EQ(groups[2], "\x1b[1;94mq/ctrl+c\x1b[0m quit  ");
  EXPECT_EQ(groups[3], "");
}

TEST_F(HelpTest, DefaultShowsTheColourList) {
  auto text = Default();
  EXPECT_TRUE(
      text.starts_with("I'd give you advice, but you wouldn't listen. No one ever does.\n\n"
                       "There's no specific help available for this screen, but you might "
                       "like this list of colors.\n\n\tblack: "));
  // Default adds one newline after the colour list, so the second one here is the list's own.
  EXPECT_TRUE(text.ends_with("brightwhite\x1b[0m\n\n" + style::KeyInfo("esc", "closes this view")));
}

}  // namespace
}  // namespace qx::ui::components::help
