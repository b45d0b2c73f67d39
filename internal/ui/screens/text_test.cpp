/*
 * Runs text pages inside a window of fixed size, using three small pages defined here and the
 * program's own about tree. Keys and size messages go through the window, and the checks read its
 * drawn view, its depth and the title of its top screen. The pages are constants at namespace
 * scope because the screens keep references to them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/events/events.h"
#include "internal/ui/about/about.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/pages/pages.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace pages = components::pages;
namespace tui = platform::tui;
using testing::HasSubstr;
using tui::Cmd;
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using screen_testing::Type;

// A page of `n` numbered lines.
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

const pages::Page kLeaf{"Leaf", "a leaf page", [](int) { return platform::Result<std::string>("leaf text"); }, {}};
const pages::Page kBroken{"Broken",
                          "a broken page",
                          [](int) { return platform::Result<std::string>(std::unexpected(platform::Error("boom"))); },
                          {}};
// The first line reports the width passed in, which makes rewrapping visible, and the 100 lines
// after it overflow the window so that there is something to scroll. The middle child is a group
// break without a page.
const pages::Page kRoot{
    "Root",
    "the root page",
    [](int width) { return platform::Result<std::string>("width " + std::to_string(width) + "\n" + Lines(100)); },
    {{{"l", "leaf", "Read the leaf."}, &kLeaf},
     {{"", "", ""}, nullptr},
     {{"x", "broken", "Read the broken page."}, &kBroken}}};

// Its own Plain() hides the one taken from screen_testing.
struct TextScreens : testing::Test {
  void SetUp() override {
    events::SetRunningInteractively(true);
    window = NewWindow(nullptr, true);
    Send(*window, tui::WindowSizeMsg{90, 41});
  }
  void TearDown() override { events::SetRunningInteractively(false); }
  // The view without styling and without the padding at the ends of the lines.
  std::string Plain() {
    std::string out;
    for (const auto& line : tui::SplitLines(tui::StripAnsi(window->View()))) {
      // On a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the line
      // becomes empty. Trimming lets a pattern such as "─ 100%\n" match at the end of a line.
      out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return out;
  }
  std::unique_ptr<Window> window;
};

TEST_F(TextScreens, ShowsThePageBetweenRulesAndFillsTheWindow) {
  Drive(*window, window->Push(NewTextScreen(*window, kRoot)));
  EXPECT_EQ(window->Top()->Title(), "Root");
  const std::string view = Plain();
  EXPECT_EQ(tui::Height(tui::StripAnsi(window->View())), 41);
  EXPECT_THAT(view, HasSubstr("width 90"));
  EXPECT_THAT(view, HasSubstr("line 1\n"));
  // Two of the three blanks pad the 0 to three digits; the remaining one also stands before
  // "100%".
  EXPECT_THAT(view, HasSubstr("─   0%"));
  // The cast to a reference throws if the top screen offers no help, which fails the test.
  const auto info = dynamic_cast<components::help::Helpful&>(*window->Top()).HelpInfo();
  EXPECT_EQ(info.Description, "You are currently viewing the root page.");
  std::vector<std::string> keys;
  for (const auto& c : info.Commands) keys.push_back(c.Key);
  // Empty keys are group breaks: one after the common commands, the root's own between "l" and
  // "x", and one the screen adds after the children.
  EXPECT_THAT(keys, testing::ElementsAre("esc", "q/ctrl+c", "?", "ctrl+h", "", "l", "", "x", "", "↓/j", "↑/k"));

  Key(*window, "G");  // not a viewport key
  Key(*window, "pgdown");
  Key(*window, "pgdown");
  Key(*window, "pgdown");
  Key(*window, "pgdown");
  EXPECT_THAT(Plain(), HasSubstr("line 100\n"));
  EXPECT_THAT(Plain(), HasSubstr("─ 100%\n"));
  Key(*window, "k");
  Key(*window, "k");
  EXPECT_THAT(Plain(), testing::Not(HasSubstr("─ 100%\n")));

  // Resizing rewraps the page.
  Send(*window, tui::WindowSizeMsg{60, 41});
  // The width line is the first of the page, so the view has to return to the top before it can be
  // checked.
  for (int i = 0; i < 5; ++i) Key(*window, "pgup");
  EXPECT_THAT(Plain(), HasSubstr("width 60\n"));
}

TEST_F(TextScreens, ChildKeysOpenChildPagesAndEscReturnsAtTheSamePosition) {
  Drive(*window, window->Push(NewTextScreen(*window, kRoot)));
  // Moves off the top first; otherwise a screen that lost its position would still pass.
  Key(*window, "j");
  Key(*window, "j");
  const std::string before = Plain();
  Key(*window, "l");
  EXPECT_EQ(window->Top()->Title(), "Leaf");
  EXPECT_THAT(Plain(), HasSubstr("leaf text"));
  Key(*window, "l");  // the leaf has no children
  // The window's first screen, Root and Leaf: the second "l" opened nothing.
  EXPECT_EQ(window->Depth(), 3u);
  Key(*window, "esc");
  EXPECT_EQ(window->Top()->Title(), "Root");
  EXPECT_EQ(Plain(), before);

  Key(*window, "");  // the group break is never opened
  EXPECT_EQ(window->Depth(), 2u);
  Key(*window, "?");  // taken by the window
  EXPECT_EQ(window->Top()->Title(), "Help");
  Key(*window, "esc");

  Key(*window, "x");
  // A failed render still opens the page and shows the reason as its text.
  EXPECT_THAT(Plain(), HasSubstr("rendering error boom"));
}

TEST_F(TextScreens, TheCompactHeaderGivesTheViewportMoreLines) {
  Drive(*window, window->Push(NewTextScreen(*window, kRoot)));
  // Yields the highest numbered line in view. The page is never scrolled here, so the number grows
  // only when the viewport gets taller.
  auto last_line = [&] {
    int last = 0;
    for (int i = 1; i <= 100; ++i) {
      if (Plain().find("line " + std::to_string(i) + "\n") != std::string::npos) last = i;
    }
    return last;
  };
  const int tall = last_line();
  Key(*window, "ctrl+h");
  // The total height is unchanged, so the lines gained below come from the header.
  EXPECT_EQ(tui::Height(tui::StripAnsi(window->View())), 41);
  EXPECT_GT(last_line(), tall);
}

TEST_F(TextScreens, TheAboutTreeOpensFromItsRoot) {
  Drive(*window, window->Push(NewTextScreen(*window, about::AboutQX)));
  Key(*window, "c");
  // Compared with the page's own title, so rewording it does not break the test.
  EXPECT_EQ(window->Top()->Title(), about::AboutCalling.Title);
  Key(*window, "esc");
  EXPECT_EQ(window->Top()->Title(), about::AboutQX.Title);
}

}  // namespace
}  // namespace qx::ui::screens
