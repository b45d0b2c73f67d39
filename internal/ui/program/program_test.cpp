/*
 * Checks the process-wide program target with a fake handle that counts what it receives. The fake
 * has no Post of its own, so messages reach it through the Send fallback. The target and the
 * interactive flag are globals, so each test puts them back at its end.
 */
#include "internal/ui/program/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::ui::program {
namespace {

// A program whose loop takes messages until it is ended.
class FakeProgram : public platform::tui::ProgramHandle {
 public:
  void Send(platform::tui::Msg msg) override {
    std::unique_lock lock(mu_);
    // Drops the message once ended, as a finished program would.
    if (done_) return;
    taken_.push_back(std::move(msg));
  }
  void Wait() override {
    std::unique_lock lock(mu_);
    // The predicate lets a Wait that starts after End return at once.
    cv_.wait(lock, [&] { return done_; });
  }
  bool Finished() const override {
    std::lock_guard lock(mu_);
    return done_;
  }
  void End() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  size_t Taken() const {
    std::lock_guard lock(mu_);
    return taken_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<platform::tui::Msg> taken_;
};

TEST(ProgramTest, PostsReachOnlyTheNewestLiveProgram) {
  SetProgram(nullptr);
  SendToProgram(ReloadMsg{});  // nobody listening: returns at once
  // Without a target this must not block.
  Wait();

  auto first = std::make_shared<FakeProgram>();
  SetProgram(first);
  SendToProgram(NewTrafficMsg{});
  EXPECT_EQ(first->Taken(), 1u);

  auto second = std::make_shared<FakeProgram>();
  SetProgram(second);
  SendToProgram(AlertMsg{"hello", ""});
  EXPECT_EQ(first->Taken(), 1u);
  EXPECT_EQ(second->Taken(), 1u);

  second->End();
  SendToProgram(ReloadMsg{});  // a finished program loses the post
  EXPECT_EQ(second->Taken(), 1u);
  // The program has already ended, so the thread finishes and join returns.
  std::thread waiter([] { Wait(); });
  waiter.join();
  SetProgram(nullptr);
}

TEST(ProgramTest, RunningInteractivelyIsAFlag) {
  EXPECT_FALSE(RunningInteractively());
  SetRunningInteractively(true);
  EXPECT_TRUE(RunningInteractively());
  SetRunningInteractively(false);
}

}  // namespace
}  // namespace qx::ui::program
