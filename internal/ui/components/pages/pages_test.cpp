/*
 * Checks the Markdown renderer against exact terminal output. The fixture installs a 16-colour
 * renderer with a dark background as the process default, so the expected escape codes do not
 * depend on where the tests run. The cases cover which background picks the colours, then
 * wrapping, indentation and stripping with the styling removed.
 */
#include "internal/ui/components/pages/pages.h"

#include <gtest/gtest.h>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"
#include "platform/tui/testing.h"

namespace qx::ui::components::pages {
namespace {

using platform::tui::StripAnsi;

class PagesTest : public testing::Test {
 protected:
  // The default renderer is process-wide, so the previous one is kept here and put back in
  // TearDown.
  void SetUp() override {
    saved_ = platform::tui::DefaultStyleRenderer();
    own_ = std::make_shared<platform::tui::StyleRenderer>(platform::tui::Profile::kAnsi, true);
    platform::tui::SetDefaultStyleRenderer(own_);
  }
  void TearDown() override { platform::tui::SetDefaultStyleRenderer(saved_); }

  std::shared_ptr<platform::tui::StyleRenderer> saved_, own_;
};

TEST_F(PagesTest, ColoursFollowTheBackground) {
  const std::string md = "# Title\n\nSome **bold** text";
  auto dark = RenderMarkdown(40, md);
  ASSERT_TRUE(dark.has_value());
  EXPECT_EQ(*dark, "\n \x1b[1;93mTitle\x1b[0m\n \n \x1b[97mSome\x1b[0m \x1b[1;33mbold\x1b[0m \x1b[97mtext\x1b[0m");
  // own_ is the object installed as the default, so changing it in place is enough for the next
  // render.
  own_->SetHasDarkBackground(false);
  auto light = RenderMarkdown(40, md);
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(*light, "\n \x1b[1;34mTitle\x1b[0m\n \n \x1b[30mSome\x1b[0m \x1b[1;94mbold\x1b[0m \x1b[30mtext\x1b[0m");
}

// An SSH session's renderer (set for the window) decides, not the process's terminal.
TEST_F(PagesTest, TheSessionsBackgroundDecides) {
  auto session = std::make_shared<platform::tui::StyleRenderer>(platform::tui::Profile::kAnsi, false);
  style::SetRenderer(session);
  auto light = RenderMarkdown(40, "text");
  // Unset before the assertions: a failing ASSERT_TRUE leaves the test at once and would leave the
  // session's renderer set for later tests.
  style::SetRenderer(nullptr);
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(*light, "\n \x1b[30mtext\x1b[0m");
}

TEST_F(PagesTest, BlocksWrapAndIndent) {
  struct Case {
    const char* name;
    int width;
    std::string md, out;
  };
  // Words wrap at width - 2: at 12 the limit is 10, so the 11 cells of "aaa bbb ccc" break after
  // bbb. A word longer than the limit stays whole and runs over.
  const Case cases[] = {
      {"hyphens", 40, "well-known", "\n well‐known"},
      {"wrap two short", 12, "aaa bbb ccc", "\n aaa bbb\n ccc"},
      {"long word", 6, "abcdefgh", "\n abcdefgh"},
      {"bullets", 40, "* one\n* two", "\n • one\n • two"},
      {"nested", 40, "* a\n  * b", "\n • a\n   • b"},
      {"ordered", 40, "1. x\n2. y", "\n 1. x\n 2. y"},
      {"quote", 40, "> q", "\n | q"},
      {"link text only", 40, "[Envoy](https://www.envoyproxy.io) proxy", "\n Envoy proxy"},
      {"hard break", 40, "a  \nb", "\n a\n b"},
      {"controls stripped", 40, "x\x1b[2Jy", "\n xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RenderMarkdown(c.width, c.md);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(StripAnsi(*got), c.out);
  }
  auto link = RenderMarkdown(40, "[Envoy](https://x.io)");
  EXPECT_NE(link->find("\x1b[1;94mEnvoy\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace qx::ui::components::pages
