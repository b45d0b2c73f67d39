// End-to-end test of `make run`'s start script (scripts/run) on a fresh data home: the
// stand-in stands in for a missing Envoy, the demo is imported once, and the terminal UI
// shows the demo APIs and, without a key press, the traffic that the README's curl makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/testsupport/tmux.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using platform::testsupport::Tmux;
using testing::HasSubstr;

// A shell PATH without an Envoy: the system directories only.
constexpr char kSystemPath[] = "/usr/bin:/bin";

// A copy of the repository's start script and demo in a tree of its own (the script finds
// the demo beside itself), with the demo's ports moved to free ones, and a bin directory
// that holds the built qx and stand-in.
class FirstRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"scripts", "examples", "bin"}) fs::create_directories(tree_.path() / dir);
    fs::copy_file(fs::path(QX_SOURCE_DIR) / "scripts" / "run", Script());
    fs::permissions(Script(), fs::perms::owner_all);
    std::string demo = ReadFile(fs::path(QX_SOURCE_DIR) / "examples" / "demo.hcl");
    for (const char* port : {"9080", "9081", "9082"}) {
      const std::string free = std::to_string(FreePort());
      ports_[port] = free;
      demo = std::regex_replace(demo, std::regex(std::string("([=:] *)") + port + "\\b"), "$01" + free);
    }
    std::ofstream(tree_.path() / "examples" / "demo.hcl") << demo;
    fs::create_symlink(QxBinary(), tree_.path() / "bin" / "qx");
    fs::create_symlink(STANDIN_BINARY, tree_.path() / "bin" / "envoy-standin");
  }

  std::string Script() const { return (tree_.path() / "scripts" / "run").string(); }
  std::string Data() const { return (tree_.path() / "data").string(); }
  std::string Bin() const { return (tree_.path() / "bin").string(); }

  // The script with the flags, PATH and HOME given; waits for its end.
  RunResult RunScript(const std::vector<std::string>& flags, const std::string& path) {
    std::vector<std::string> argv{Script(), Bin(), Data()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    Child c(argv, {{"PATH", path}, {"HOME", tree_.str()}});
    return {c.Wait(std::chrono::seconds(60)).value_or(-1), c.Stdout(), c.Stderr()};
  }

  // The output of one SQL statement on the instance's configuration database.
  std::string Sql(const std::string& statement) {
    return Capture("sqlite3 '" + Data() + "/qx/qx.db' '" + statement + "' 2>&1");
  }
  int64_t Count(const std::string& table) { return std::atoll(Sql("SELECT count(*) FROM " + table).c_str()); }

  TempDir tree_;
  std::map<std::string, std::string> ports_;
};

// Without an Envoy the script says it runs the stand-in; the demo is imported into a new
// data home only, so APIs the operator removed stay removed.
TEST_F(FirstRunTest, ImportsTheDemoIntoANewDataHomeOnly) {
  if (access("/usr/bin/envoy", X_OK) == 0 || access("/bin/envoy", X_OK) == 0) GTEST_SKIP() << "an envoy is installed";
  auto first = RunScript({"-x"}, kSystemPath);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("no envoy on PATH, so the Envoy stand-in runs as envoy"));
  EXPECT_EQ(Count("servingapis"), 1);
  EXPECT_EQ(Count("callingapis"), 2);
  EXPECT_EQ(Count("secrets"), 1);

  ASSERT_EQ(Sql("DELETE FROM servingapis"), "");
  auto second = RunScript({"-x"}, kSystemPath);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Count("servingapis"), 0);

  // An envoy on PATH is used as it is: no stand-in, no line about it.
  fs::create_directories(tree_.path() / "envoy-bin");
  std::ofstream(tree_.path() / "envoy-bin" / "envoy") << "#!/bin/sh\n";
  fs::permissions(tree_.path() / "envoy-bin" / "envoy", fs::perms::owner_all);
  auto real = RunScript({"-x"}, (tree_.path() / "envoy-bin").string() + ":" + kSystemPath);
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "");
}

// The README's first minute: the terminal UI lists the demo APIs; with the traffic list
// open, the curl through the calling API answers 200 with the secret header added, and both
// exchanges (calling and serving) appear in the list.
TEST_F(FirstRunTest, TerminalUiShowsTheDemoAndItsTrafficLive) {
  Tmux tmux(tree_.str());
  const auto status = tree_.path() / "status";
  const std::string command = std::string("PATH=") + kSystemPath + "; export PATH; '" + Script() + "' '" + Bin() +
                              "' '" + Data() + "' -i; echo exit=$? > '" + status.string() + "'; sleep 60";
  ASSERT_TRUE(tmux.Start("qx", {"/bin/sh", "-c", command}, 120, 40));
  ASSERT_TRUE(tmux.WaitFor("qx", "|QX|")) << tmux.Capture("qx");
  for (const char* name : {"Echo + secret", "Echo, plain", "Echo"}) {
    EXPECT_TRUE(tmux.WaitFor("qx", name, std::chrono::seconds(30))) << name << "\n" << tmux.Capture("qx");
  }

  ASSERT_TRUE(tmux.SendKeys("qx", {"t"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "|QX|Traffic|")) << tmux.Capture("qx");

  std::string answer;
  for (int i = 0; i < 100 && answer.find("demo-only-not-a-real-token") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = Capture("curl -s -i --max-time 5 http://127.0.0.1:" + ports_["9082"] + "/headers");
  }
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("demo-only-not-a-real-token"));

  // The open list shows both exchanges with no key press.
  EXPECT_TRUE(tmux.WaitFor("qx", "demo-secret", std::chrono::seconds(5))) << tmux.Capture("qx");
  EXPECT_TRUE(tmux.WaitFor("qx", "demo-echo", std::chrono::seconds(5))) << tmux.Capture("qx");

  ASSERT_TRUE(tmux.SendKeys("qx", {"q"}));
  ASSERT_TRUE(tmux.WaitFor("qx", "Quit? Seriously? (y/n)")) << tmux.Capture("qx");
  ASSERT_TRUE(tmux.SendKeys("qx", {"y"}));
  for (int i = 0; i < 400 && ReadFile(status).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(status), "exit=0\n") << tmux.Capture("qx");
  EXPECT_THAT(ReadFile(tree_.path() / "data" / "qx" / "debug.log"), HasSubstr("standin-path/envoy"));
}

}  // namespace
}  // namespace tests::e2e
