/*
 * Exercises the bounded channel and the wait group: order, closing, rendezvous, cancellation,
 * refused values and batch receives. Where a second thread takes part, the test joins it before
 * returning, because the thread uses the test's local variables by reference.
 */
#include "platform/base/sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedQueueKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  // The queue is still full here, but a closed channel makes Send fail at once instead of waiting
  // for room.
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RendezvousSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  std::atomic<bool> sent{false};
  std::thread t([&] {
    // With capacity 0 this blocks twice: until a receiver is waiting, then until the 7 has been
    // taken.
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  // The join has to come before the last check, since Recv can return before the other thread has
  // stored true.
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CancelledContextReleasesAWaitingSender) {
  Chan<int> ch(0);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // No receiver arrives, so the end of the context after 20 ms wakes Send. The value was never
  // queued, and the next receive finds nothing.
  EXPECT_FALSE(ch.Send(1, ctx));
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
}

TEST(Chan, TrySendLeavesARefusedValueWithTheCaller) {
  Chan<std::string> ch(1);
  std::string first = "first", second = "second", third = "third";
  EXPECT_TRUE(ch.TrySend(std::move(first)));
  EXPECT_FALSE(ch.TrySend(std::move(second)));  // full
  // std::move is only a cast. TrySend moves from the reference after accepting the value, so a
  // refused string keeps its text.
  EXPECT_EQ(second, "second");
  ch.Close();
  EXPECT_FALSE(ch.TrySend(std::move(third)));  // closed
  EXPECT_EQ(third, "third");
  EXPECT_EQ(ch.Recv(), "first");
}

TEST(Chan, RecvAllTakesEverythingQueuedAndDrainsAfterClose) {
  Chan<int> ch(10);
  // The stale 99 shows that RecvAll clears the output before filling it.
  std::deque<int> out = {99};
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.TrySend(int{i}));
  EXPECT_TRUE(ch.RecvAll(out));
  EXPECT_EQ(out, (std::deque<int>{1, 2, 3}));
  EXPECT_EQ(ch.Size(), 0u);
  ASSERT_TRUE(ch.TrySend(4));
  ch.Close();
  EXPECT_TRUE(ch.RecvAll(out));
  EXPECT_EQ(out, (std::deque<int>{4}));
  EXPECT_FALSE(ch.RecvAll(out));
  EXPECT_TRUE(out.empty());
}

TEST(Chan, RecvAllWaitsForItsMinimumOrTheDeadline) {
  Chan<int> ch(10);
  std::deque<int> out;
  ASSERT_TRUE(ch.TrySend(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ch.RecvAll(out, 3, start + 20ms));  // the deadline passes with one queued
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(out, (std::deque<int>{1}));

  // A timeout with nothing queued still returns true, because false is kept for a channel that is
  // closed and drained.
  EXPECT_TRUE(ch.RecvAll(out, 3, std::chrono::steady_clock::now()));  // nothing queued
  EXPECT_TRUE(out.empty());

  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(5ms);
      ch.Send(i);
    }
  });
  // Without a deadline, one or two queued values do not end the wait; the third does, and all
  // three arrive as one batch.
  EXPECT_TRUE(ch.RecvAll(out, 3));
  EXPECT_EQ(out, (std::deque<int>{1, 2, 3}));
  sender.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_FALSE(ch.RecvAll(out, 5));  // the close ends the wait
  closer.join();
}

TEST(Chan, RecvAllMakesRoomForAWaitingSender) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  std::deque<int> out;
  EXPECT_TRUE(ch.RecvAll(out));
  EXPECT_EQ(out, (std::deque<int>{1}));
  // After the join the 2 is certain to be queued, so the second RecvAll has no need to wait.
  sender.join();
  EXPECT_TRUE(ch.RecvAll(out));
  EXPECT_EQ(out, (std::deque<int>{2}));
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  // The full count is added before any thread starts, so it cannot reach zero until all three have
  // called Done.
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts) t.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace platform
