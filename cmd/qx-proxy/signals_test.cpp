#include "cmd/qx-proxy/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace qx::command {
namespace {

// The first signal is one value on the completion channel; later ones add nothing.
TEST(SignalWatcher, FirstSignalPostsOnce) {
  base::Completion done;
  SignalWatcher watcher(done);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(done.WaitFirst(), std::nullopt);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.chan().Size(), 0u);
}

// A signal that arrives once the watcher is gone (a process ending after an error, told to
// stop once more) touches no completion channel: the sanitizers see the freed one read
// otherwise. Each watcher before the last took its own signal.
TEST(SignalWatcher, SignalAfterTheWatcherEndedTouchesNothing) {
  for (int i = 0; i < 3; ++i) {
    auto done = std::make_unique<base::Completion>();
    { SignalWatcher watcher(*done); }
    done.reset();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  base::Completion done;
  SignalWatcher watcher(done);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(done.WaitFirst(), std::nullopt);
}

}  // namespace
}  // namespace qx::command
