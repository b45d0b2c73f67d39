/*
 * Checks that the ring keys move the focus both ways and that other keys go to the focused part.
 * The first test uses a small part that records its calls, the second uses real tables. A ring
 * without parts is sent keys as well and must return no command.
 */
#include "internal/ui/components/tabber/tabber.h"

#include <gtest/gtest.h>

#include "internal/ui/components/table/table.h"

namespace qx::ui::components::tabber {
namespace {

using platform::tui::KeyMsg;

class Part : public Focusable {
 public:
  void Blur() override { focused = false; }
  void Focus() override { focused = true; }
  bool Focused() const override { return focused; }
  platform::tui::Cmd Update(const platform::tui::Msg&) override {
    ++got;
    // A non-empty command lets the tests tell a forwarded message from a ring key, for which
    // Update returns an empty one.
    return [] { return platform::tui::Msg(1); };
  }
  bool focused = false;
  int got = 0;
};

TEST(TabberTest, KeysMoveTheFocusRoundTheRing) {
  auto a = std::make_shared<Part>(), b = std::make_shared<Part>();
  auto t = NewTabber({a, b});
  EXPECT_TRUE(a->focused);
  EXPECT_FALSE(b->focused);
  EXPECT_FALSE(t->Update(KeyMsg{.key = "tab"}));
  EXPECT_TRUE(b->focused);
  EXPECT_FALSE(t->Update(KeyMsg{.key = "right"}));
  EXPECT_EQ(t->Current(), 0);
  EXPECT_TRUE(a->focused);
  t->Update(KeyMsg{.key = "shift+tab"});
  EXPECT_EQ(t->Current(), 1);
  t->Update(KeyMsg{.key = "left"});
  EXPECT_EQ(t->Current(), 0);
  EXPECT_EQ(a->got + b->got, 0);  // ring keys never reach the parts

  EXPECT_TRUE(t->Update(KeyMsg{.key = "j"}));
  EXPECT_EQ(a->got, 1);
  EXPECT_EQ(b->got, 0);
}

TEST(TabberTest, EmptyRingIgnoresEverythingAndTablesTakePart) {
  auto empty = NewTabber({});
  EXPECT_FALSE(empty->Update(KeyMsg{.key = "tab"}));
  EXPECT_FALSE(empty->Update(KeyMsg{.key = "x"}));

  auto t1 = table::New({table::WithColumns({{"A", 3}}), table::WithRows({{"1"}, {"2"}}), table::WithHeight(5)});
  auto t2 = table::New({table::WithColumns({{"B", 3}})});
  // Neither table asked for the focus, so t1 has it only because NewTabber focuses part 0. The
  // down key then works because a table moves only while focused.
  auto ring = NewTabber({FromTable(t1), FromTable(t2)});
  EXPECT_TRUE(t1->Focused());
  ring->Update(KeyMsg{.key = "down"});
  EXPECT_EQ(t1->Cursor(), 1);
  ring->Update(KeyMsg{.key = "tab"});
  EXPECT_FALSE(t1->Focused());
  EXPECT_TRUE(t2->Focused());
}

}  // namespace
}  // namespace qx::ui::components::tabber
