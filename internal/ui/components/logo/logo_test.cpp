/*
 * Checks the frame and its text with made-up values, then the shared instance.
 */
#include "internal/ui/components/logo/logo.h"

#include <gtest/gtest.h>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::logo {
namespace {

TEST(LogoTest, FramedWordmarkWithAddressAndVersion) {
  style::SetRenderer(std::make_shared<platform::tui::Renderer>(platform::tui::Profile::kAnsi));
  auto view = newLogo("site", "v1.2.3").View();
  // The longer second row sets the width, so "site" is filled with two spaces to match "v1.2.3".
  EXPECT_EQ(platform::tui::StripAnsi(view),
            "┏━━━━━━━━━━━━━━━━┓\n"
            "┃ █▀█ ▀▄▀ site   ┃\n"
            "┃ ▀█▄ ▄▀▄ v1.2.3 ┃\n"
            "┗━━━━━━━━━━━━━━━━┛");
  EXPECT_NE(view.find("\x1b[33m█▀█ ▀▄▀ \x1b[0msite"), std::string::npos);
  EXPECT_EQ(&Logo(), &Logo());
  // Two text rows and the two frame lines.
  EXPECT_EQ(platform::tui::Height(AppInfo()), 4);
  style::SetRenderer(nullptr);
}

}  // namespace
}  // namespace qx::ui::components::logo
