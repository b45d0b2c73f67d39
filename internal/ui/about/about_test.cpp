/*
 * Checks the root page's links and renders the six pages, comparing the text with its ANSI codes
 * stripped. The expected diagram rows depend on the exact box texts and padding in about.cpp, so a
 * change there needs one here.
 */
#include "internal/ui/about/about.h"

#include <gtest/gtest.h>

#include "platform/tui/ansi.h"

namespace qx::ui::about {
namespace {

using platform::tui::StripAnsi;

TEST(AboutTest, RootLinksTheFiveChildPages) {
  // An ASSERT, because the checks below index entries 3 and 5.
  ASSERT_EQ(AboutQX.Children.size(), 6u);
  std::string keys;
  for (const auto& ref : AboutQX.Children) keys += ref.Command.Key.empty() ? "|" : ref.Command.Key;
  EXPECT_EQ(keys, "csi|tp");
  EXPECT_EQ(AboutQX.Children[3].Page, nullptr);  // group break
  EXPECT_EQ(AboutQX.Children[5].Page, &AboutEnvoy);
  EXPECT_EQ(AboutEnvoy.Title, "About the Envoy Proxy");
}

TEST(AboutTest, PagesRenderWithDiagramsUnwrapped) {
  for (const auto* page : {&AboutQX, &AboutCalling, &AboutServing, &AboutIngress, &AboutTraffic, &AboutEnvoy}) {
    SCOPED_TRACE(page->Title);
    auto text = page->Render(60);
    ASSERT_TRUE(text.has_value());
    // The first line must be blank: empty or spaces only.
    EXPECT_EQ(platform::tui::SplitLines(StripAnsi(*text)).front().find_first_not_of(' '), std::string::npos);
  }
  auto root = StripAnsi(*AboutQX.Render(60));
  EXPECT_NE(root.find("│  Clients  │->│Ingress│->│Serving│->│Application│->│Calling│->│Dependencies│"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("‐"), std::string::npos);  // hyphens shown as U+2010
  auto envoy = StripAnsi(*AboutEnvoy.Render(40));
  // This is the middle of the diagram's five rows, where the arrow column is blank, so only its 12
  // spaces show between the boxes.
  EXPECT_NE(envoy.find("│ API Clients │            │ Envoy Proxy │            │ API Servers │"), std::string::npos)
      << envoy;
  // Markdown wraps two columns short of the width; the diagram keeps its own width.
  auto narrow = StripAnsi(*AboutCalling.Render(30));
  for (const auto& line : platform::tui::SplitLines(narrow)) EXPECT_LE(platform::tui::Width(line), 28);
}

}  // namespace
}  // namespace qx::ui::about
