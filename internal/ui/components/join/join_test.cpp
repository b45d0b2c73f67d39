/*
 * Checks the spacing for parts that fit, just fit and do not fit.
 */
#include "internal/ui/components/join/join.h"

#include <gtest/gtest.h>

namespace qx::ui::components::join {
namespace {

TEST(JoinTest, LeftAndRight) {
  struct Case {
    int width;
    std::string left, right, out;
  };
  // In the last case both parts are one cell wide, as escapes take no room, so 9 spaces separate
  // them and the second line is filled to 11.
  const Case cases[] = {
      {20, "aaaaa", "bbbbb", "aaaaa         bbbbb"},  // 9 spaces: one column short
      {10, "aaaaa", "bbbbb", "aaaaabbbbb"},
      {4, "aaaaa", "bbbbb", "aaaaabbbbb"},
      {12, "a\nb", "\x1b[1mr\x1b[0m", "a         \x1b[1mr\x1b[0m\nb          "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(LeftAndRight(c.width, c.left, c.right), c.out);
  }
}

}  // namespace
}  // namespace qx::ui::components::join
