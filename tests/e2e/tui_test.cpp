// End-to-end test of interactive mode: `qx -i` in a tmux terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/tmux.h"

namespace qx::e2e {
namespace {

using testing::HasSubstr;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The terminal UI takes the terminal; quitting it (q, then y) stops the process with no
// error, restores the terminal and resets it.
TEST(TuiE2eTest, InteractiveModeRunsTheTerminalUiUntilTheOperatorQuits) {
  TempDir home;
  Tmux tmux(home.str());
  const auto status_file = home.path() / "status";
  const std::string script = QxBinary() + " --home '" + home.str() + "' -i -l debug; echo exit=$? > '" +
                             status_file.string() + "'; sleep 60";
  ASSERT_TRUE(tmux.Start("qx", {"/bin/sh", "-c", script}, 100, 30));
  ASSERT_TRUE(tmux.WaitFor("qx", "|QX|")) << tmux.Capture("qx");
  ASSERT_TRUE(tmux.SendKeys("qx", {"q"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "Quit? Seriously? (y/n)")) << tmux.Capture("qx");
  ASSERT_TRUE(tmux.SendKeys("qx", {"y"}));
  for (int i = 0; i < 400 && ReadFile(status_file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(status_file), "exit=0\n") << tmux.Capture("qx");
  const std::string log = ReadFile(home.path() / "qx" / "debug.log");
  EXPECT_THAT(log, HasSubstr("The terminal UI has stopped"));
  EXPECT_THAT(log, testing::Not(HasSubstr("Starting SSH server")));
}

// On a terminal with a light background (tmux answers the colour query with its window
// style's) the about pages draw their text in black, not in bright white.
TEST(TuiE2eTest, AboutPagesFollowTheTerminalsBackground) {
  TempDir home;
  Tmux tmux(home.str());
  // The program starts once the pane's background is set.
  const std::string script = "sleep 1; " + QxBinary() + " --home '" + home.str() + "' -i; sleep 60";
  ASSERT_TRUE(tmux.Start("qx", {"/bin/sh", "-c", script}, 100, 30));
  ASSERT_TRUE(tmux.SetWindowOption("qx", "window-style", "bg=white"));
  ASSERT_TRUE(tmux.WaitFor("qx", "|QX|")) << tmux.Capture("qx");
  ASSERT_TRUE(tmux.SendKeys("qx", {"a"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "|About QX|")) << tmux.Capture("qx");
  const std::string page = tmux.CaptureWithEscapes("qx");
  EXPECT_THAT(page, HasSubstr("\x1b[30m")) << page;
  EXPECT_THAT(page, testing::Not(HasSubstr("\x1b[97m"))) << page;
  ASSERT_TRUE(tmux.SendKeys("qx", {"q"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "Quit? Seriously? (y/n)")) << tmux.Capture("qx");
  ASSERT_TRUE(tmux.SendKeys("qx", {"y"}));
}

}  // namespace
}  // namespace qx::e2e
