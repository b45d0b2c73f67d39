#include "internal/events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tui/program.h"

namespace qx::events {
namespace {

// A program whose loop takes messages until it is ended.
class FakeProgram : public platform::tui::ProgramHandle {
 public:
  void Send(platform::tui::Msg msg) override {
    std::unique_lock lock(mu_);
    if (done_) return;
    taken_.push_back(std::move(msg));
  }
  void Wait() override {
    std::unique_lock lock(mu_);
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
  std::thread waiter([] { Wait(); });
  waiter.join();
  SetProgram(nullptr);
}

// Quits on QuitMsg only (the loop handles that); draws one line.
class Still final : public platform::tui::Model {
 public:
  platform::tui::Cmd Init() override { return {}; }
  platform::tui::Cmd Update(const platform::tui::Msg&) override { return {}; }
  std::string View() override { return "still"; }
};

// A loop stuck writing to its terminal (a client that stopped reading) never holds up a
// poster; once the terminal moves again, the loop takes what was posted.
TEST(ProgramTest, PostsNeverWaitForALoopStuckOnItsTerminal) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> writing{false};
  auto terminal = std::make_shared<platform::tui::RemoteTerminal>(
      [&](std::string_view) -> platform::Status {
        writing = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return {};
      },
      platform::tui::WindowSizeMsg{80, 24});
  auto program =
      std::make_shared<platform::tui::Program>(std::make_unique<Still>(), terminal, platform::tui::ProgramOptions{});
  SetProgram(program);
  std::thread loop([&] { (void)program->Run(); });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto posted = std::make_shared<std::atomic<bool>>(false);
  std::thread([posted] {
    for (int i = 0; i < 5000; ++i) SendToProgram(NewTrafficMsg{});
    *posted = true;
  }).detach();
  for (int i = 0; i < 500 && !*posted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*posted);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  SendToProgram(platform::tui::QuitMsg{});  // queued even when the queue is full
  loop.join();
  EXPECT_TRUE(program->Finished());
  SetProgram(nullptr);
}

TEST(ProgramTest, RunningInteractivelyIsAFlag) {
  EXPECT_FALSE(RunningInteractively());
  SetRunningInteractively(true);
  EXPECT_TRUE(RunningInteractively());
  SetRunningInteractively(false);
}

}  // namespace
}  // namespace qx::events
