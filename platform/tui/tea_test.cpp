/*
 * Runs commands by hand, with no event loop, and checks the type and content of the messages they
 * return.
 */
#include "platform/tui/tea.h"

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

struct Hello {
  int n = 0;
};

Cmd Say(int n) {
  return [n]() -> Msg { return Hello{n}; };
}

TEST(TeaTest, BatchAndSequenceDropEmptyCommands) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Sequence({Cmd{}, Cmd{}}));

  auto single = Batch({Cmd{}, Say(7)});
  ASSERT_TRUE(single);
  // As points into the temporary message, which dies with the statement, so each check runs the
  // command again.
  ASSERT_NE(As<Hello>(single()), nullptr);
  EXPECT_EQ(As<Hello>(single())->n, 7);

  auto seq = Sequence({Say(1), Cmd{}, Say(2)});
  auto msg = seq();
  auto* s = As<SequenceMsg>(msg);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->cmds.size(), 2u);
  // The empty command in the middle is gone, so index 1 is Say(2).
  EXPECT_EQ(As<Hello>(s->cmds[1]())->n, 2);
  EXPECT_NE(As<BatchMsg>(Batch({Say(1), Say(2)})()), nullptr);
}

TEST(TeaTest, QuitAndTickDeliverTheirMessages) {
  Cmd quit = Quit;
  EXPECT_NE(As<QuitMsg>(quit()), nullptr);
  EXPECT_EQ(As<Hello>(quit()), nullptr);

  auto tick = Tick(std::chrono::milliseconds(1), [](auto) -> Msg { return Hello{3}; });
  EXPECT_EQ(As<Hello>(tick())->n, 3);
}

}  // namespace
}  // namespace platform::tui
