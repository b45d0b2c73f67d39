/*
 * Checks how the end of a context reaches children and callbacks, which error kind a deadline
 * gives, and that a dropped registration keeps its callback from running.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  // The repeated call must change nothing, which the count of 1 below proves.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->kind(), ErrorKind::kCancelled);
  EXPECT_EQ(child.Err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // The 5 s is only an upper bound, since the wait returns once the 20 ms deadline ends the
  // context.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kDeadline);
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());  // a child of an ended context is born ended
  auto [late, c3] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(late.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The inner scope destroys the handle before cancel(), which removes the callback.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform
