/*
 * Checks the text rules on typical and boundary input.
 */
#include "internal/ui/components/labels/labels.h"

#include <gtest/gtest.h>

namespace qx::ui::components::labels {
namespace {

TEST(LabelsTest, SanitizeIconAndAddress) {
  EXPECT_EQ(Sanitize("My API"), "my-api");
  // Letters outside ASCII are lowered too, and two spaces give two dashes.
  EXPECT_EQ(Sanitize("Ünïcode Name  2"), "ünïcode-name--2");
  struct Icon {
    int kind;
    std::string icon;
  };
  for (const auto& c : {Icon{0, "?"}, Icon{1, "→"}, Icon{2, "←"}, Icon{3, "↕"}, Icon{4, "?"}}) {
    EXPECT_EQ(KindIcon(c.kind), c.icon);
  }
  EXPECT_EQ(JustTheAddress("10.0.0.1:5432"), "10.0.0.1");
  // Without a colon the whole text comes back, even when it is empty.
  EXPECT_EQ(JustTheAddress("@"), "@");
  EXPECT_EQ(JustTheAddress(""), "");
}

}  // namespace
}  // namespace qx::ui::components::labels
