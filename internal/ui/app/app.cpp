#include "internal/ui/app/app.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/events/events.h"
#include "internal/ui/screens/window.h"
#include "platform/base/thread.h"
#include "platform/tui/program.h"

namespace qx::ui::app {
namespace {

namespace tui = platform::tui;

// The local program as the process sees it: Wait lasts until its result has been posted.
class LocalProgram final : public tui::ProgramHandle {
 public:
  explicit LocalProgram(std::shared_ptr<tui::Program> p) : program_(std::move(p)) {}

  void Send(tui::Msg msg) override { program_->Send(std::move(msg)); }
  void Post(tui::Msg msg) override { program_->Post(std::move(msg)); }  // never waits
  bool Finished() const override { return program_->Finished(); }
  void Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return posted_; });
  }

  // Runs the loop and posts its result. Runs on the program's own thread.
  void RunAndPost(base::Completion& done) {
    auto result = program_->Run();
    done.Post(result ? base::Outcome{} : base::Outcome{result.error()});
    std::lock_guard lock(mu_);
    posted_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<tui::Program> program_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool posted_ = false;
};

}  // namespace

std::shared_ptr<tui::ProgramHandle> Run(base::Completion& done) {
  events::SetRunningInteractively(true);
  auto window = screens::NewWindow(nullptr, true);
  auto p = std::make_shared<tui::Program>(
      std::move(window), tui::OpenTty(STDIN_FILENO, STDOUT_FILENO),
      tui::ProgramOptions{.alt_screen = true, .mouse_cell_motion = true, .background = tui::DefaultStyleRenderer()});
  auto local = std::make_shared<LocalProgram>(std::move(p));
  // Registered before its thread starts, so that a shutdown right after start still waits
  // for the post; messages sent meanwhile wait for the loop.
  events::SetProgram(local);
  std::thread([local, &done] {
    platform::SetThreadName("ui");
    local->RunAndPost(done);
  }).detach();
  return local;
}

}  // namespace qx::ui::app
