// End-to-end test of interactive mode: `qx -i` in a tmux terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testsupport/tmux.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using platform::testsupport::Tmux;
using testing::HasSubstr;

// The terminal UI takes the terminal; quitting it (q, then y) stops the process with no
// error, restores the terminal and resets it.
TEST(TuiE2eTest, InteractiveModeRunsTheTerminalUiUntilTheOperatorQuits) {
  TempDir home;
  Tmux tmux(home.str());
  const auto status_file = home.path() / "status";
  const std::string script =
      QxBinary() + " --home '" + home.str() + "' -i -l debug; echo exit=$? > '" + status_file.string() + "'; sleep 60";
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

// The terminal UI clears the screen that showed the import's warnings, so it opens them in
// an alert.
TEST(TuiE2eTest, ImportWarningsOpenAnAlert) {
  TempDir home;
  const auto hcl = home.path() / "warn.hcl";
  std::ofstream(hcl) << "calling \"c\" {\n  target = \"https://127.0.0.1:9080\"\n}\n";
  Tmux tmux(home.str());
  const std::string script = QxBinary() + " --home '" + home.str() + "' -c '" + hcl.string() + "' -i; sleep 60";
  ASSERT_TRUE(tmux.Start("qx", {"/bin/sh", "-c", script}, 200, 30));
  ASSERT_TRUE(tmux.WaitFor("qx", "|Import warnings|")) << tmux.Capture("qx");
  EXPECT_TRUE(tmux.WaitFor("qx", "calling API c: target \"https://127.0.0.1:9080\" has a scheme"))
      << tmux.Capture("qx");
}

// An exchange made while the traffic list is open shows up in it without a key press:
// the recorder tells the views once the record is committed, and they read it back.
TEST(TuiE2eTest, TrafficListShowsANewExchangeLive) {
  TempDir home;
  const int serving_port = FreePort();
  const auto hcl = home.path() / "live.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\nserving \"api\" {\n  backend = \"internal:echo\"\n"
                     << "  port    = " << serving_port << "\n}\n";
  std::filesystem::create_directories(home.path() / "bin");
  std::filesystem::create_symlink(STANDIN_BINARY, home.path() / "bin" / "envoy");
  Tmux tmux(home.str());
  const std::string script = "PATH='" + (home.path() / "bin").string() + "':\"$PATH\" " + QxBinary() + " --home '" +
                             home.str() + "' -c '" + hcl.string() + "' -i; sleep 60";
  ASSERT_TRUE(tmux.Start("qx", {"/bin/sh", "-c", script}, 160, 30));
  ASSERT_TRUE(tmux.WaitFor("qx", "|QX|")) << tmux.Capture("qx");
  EXPECT_TRUE(tmux.WaitFor("qx", "Running Envoy stand-in v")) << tmux.Capture("qx");  // not "Envoy v…"
  ASSERT_TRUE(tmux.SendKeys("qx", {"t"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "|Traffic|")) << tmux.Capture("qx");

  // The stand-in brings the listener up once it is discovered; until then nothing answers
  // ("000"). The echo server answers the path with 404, which is recorded as any exchange.
  const std::string url = "http://127.0.0.1:" + std::to_string(serving_port) + "/live-probe";
  std::string answer = "000";
  for (int i = 0; i < 200 && answer == "000"; ++i) {
    answer = Capture("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + url);
    if (answer == "000") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(answer, "404");
  // Other reloads (the discovery's acknowledgements) may show the first exchange anyway.
  ASSERT_TRUE(tmux.WaitFor("qx", "/live-probe")) << tmux.Capture("qx");
  // Once things are quiet, only the recorder's notice can show the next one. It is
  // committed within about a second and shown 200 ms after the notice; the bound leaves
  // room for a loaded machine.
  ASSERT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + url + "-again"), "404");
  EXPECT_TRUE(tmux.WaitFor("qx", "/live-probe-again", std::chrono::seconds(3))) << tmux.Capture("qx");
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
}  // namespace tests::e2e
