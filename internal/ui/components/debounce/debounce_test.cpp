#include "internal/ui/components/debounce/debounce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qx::ui::components::debounce {
namespace {

using namespace std::chrono_literals;
using platform::tui::Msg;

TEST(DebounceTest, CancelledBeforeTheCheckYieldsNothing) {
  std::atomic<int> runs{0};
  auto inner = [&]() -> Msg {
    ++runs;
    return 42;
  };
  auto [cmd, cancel] = CancelableForDuration(inner, 1ms);
  cancel();
  cancel();  // idempotent
  EXPECT_FALSE(cmd().has_value());
  EXPECT_EQ(runs.load(), 0);

  auto [live, cancel_live] = CancelableForDuration(inner, 1ms);
  auto msg = live();
  cancel_live();  // after the check: no effect on what was yielded
  ASSERT_NE(platform::tui::As<int>(msg), nullptr);
  EXPECT_EQ(*platform::tui::As<int>(msg), 42);
  EXPECT_EQ(runs.load(), 1);
}

// A burst in which each command cancels the one before runs the wrapped command once.
TEST(DebounceTest, BurstRunsOnce) {
  std::atomic<int> runs{0};
  std::function<void()> prior = [] {};
  std::vector<platform::tui::Cmd> cmds;
  for (int i = 0; i < 10; ++i) {
    prior();
    auto [cmd, cancel] = CancelableForDuration([&]() -> Msg { return ++runs; }, 1ms);
    prior = cancel;
    cmds.push_back(cmd);
  }
  std::vector<std::thread> tasks;
  for (auto& c : cmds) tasks.emplace_back(c);
  for (auto& t : tasks) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qx::ui::components::debounce
