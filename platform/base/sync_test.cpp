#include "platform/base/sync.h"

#include <gtest/gtest.h>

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
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CancelledContextReleasesAWaitingSender) {
  Chan<int> ch(0);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Send(1, ctx));
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts) t.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace platform
