// The runner against a fake "envoy": a shell script that records its start (pid, time,
// arguments) and the signals it gets, prints one line of output, and either exits with the
// code listed for its start or runs until SIGINT.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/envoy/proxy/detail/child.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/envoy/proxy/testing.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::proxy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFakeEnvoy[] = R"sh(#!/bin/sh
rec="$QX_FAKE_ENVOY_RECORD"
echo "start $$ $(date +%s.%N) $*" >> "$rec"
trap 'echo "usr1 $$" >> "$rec"' USR1
trap 'echo "int $$" >> "$rec"; exit 0' INT
echo "envoy output $$"
n=$(grep -c '^start ' "$rec")
code=$(sed -n "${n}p" "$rec.exits" 2>/dev/null)
if [ -n "$code" ]; then echo "exit $$ $(date +%s.%N)" >> "$rec"; exit "$code"; fi
while :; do sleep 0.05; done
)sh";

std::string Read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Polls until `done` holds; bounded so that a broken runner fails instead of hanging.
template <class F>
bool Eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"home", "data", "cache", "nothing"}) fs::create_directories(root_ / d);
    old_home_ = Env("HOME");
    old_path_ = Env("PATH");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("PATH", ((root_ / "nothing").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QX_FAKE_ENVOY_RECORD", record().c_str(), 1);
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(7, (root_ / "data").string(), (root_ / "cache").string()).has_value());
    ResetForTest();
    SetUpLogHook();
  }

  void SetUpLogHook() {
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    platform::log::SetHook([this](platform::log::Level level, std::string_view m) {
      std::lock_guard lock(mu_);
      log_.push_back(std::string(platform::log::LevelName(level)) + " " + std::string(m));
    });
  }

  void TearDown() override {
    if (stop_) {
      stop_->TrySend(true);
      wg_.Wait();
    }
    platform::log::SetHook(nullptr);
    ResetForTest();
    base::ResetForTest();
    Restore("HOME", old_home_);
    Restore("PATH", old_path_);
    ::unsetenv("QX_FAKE_ENVOY_RECORD");
  }

  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path record() const { return root_ / "record"; }
  fs::path bin() const { return root_ / "home/.local/bin"; }

  static void WriteScript(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }

  void Start() { stop_ = proxy::Run(done_, wg_, "envoy runner"); }

  // Stops the runner and returns its outcome.
  base::Outcome Stop() {
    stop_->TrySend(true);
    wg_.Wait();
    stop_.reset();
    return done_.WaitFirst();
  }

  std::vector<std::string> Log(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  bool Logged(const std::string& line) { return !Log(line).empty(); }

  std::vector<std::string> Starts() { return Lines(Read(record()), "start "); }

  platform::testsupport::TempDir root_;
  std::optional<std::string> old_home_, old_path_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Envoy gets exactly the documented arguments, its output goes to the Envoy log, the
// bootstrap is written read-only, and a stop sends SIGINT and ends the runner cleanly.
TEST_F(RunnerTest, StartsWithExactArgumentsAndStopsWithSigint) {
  WriteScript(bin() / "envoy", kFakeEnvoy);
  Start();
  ASSERT_TRUE(Eventually([&] { return !Starts().empty() && Pid() != 0; }));

  const std::string bootstrap = base::RunDirectory() + "/bootstrap.json";
  std::istringstream start(Starts()[0]);
  std::string word, pid, time;
  start >> word >> pid >> time;
  std::string args;
  std::getline(start, args);
  EXPECT_EQ(args, " -c " + bootstrap + " -l info --component-log-level main:warn --base-id 7");
  EXPECT_EQ(pid, std::to_string(Pid()));
  EXPECT_TRUE(Logged("info Starting Envoy (" + (bin() / "envoy").string() + ")"));

  struct stat st {};
  ASSERT_EQ(::stat(bootstrap.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_THAT(Read(bootstrap), HasSubstr(R"("node":{"id":"qx","cluster":".builtin:controller"})"));
  ASSERT_TRUE(Eventually([&] { return Read(base::EnvoyLogFileName()) == "envoy output " + pid + "\n"; }));
  EXPECT_EQ(std::string(std::getenv("PATH")).find(bin().string() + ":" + (root_ / "nothing").string()), 0u);

  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_THAT(Lines(Read(record()), "int "), ElementsAre("int " + pid));
  EXPECT_EQ(Starts().size(), 1u);                 // not restarted after a stop
  EXPECT_TRUE(Log("info Envoy exited").empty());  // SIGINT makes it exit with status 0
}

// An exit with status 1 is logged and restarted, an exit with status 0 restarted silently;
// starts are at least a second apart; the previous output log is kept; the executables
// directory stands once at the front of PATH however often Envoy restarts.
TEST_F(RunnerTest, RestartsAfterExitNotFasterThanOncePerSecond) {
  WriteScript(bin() / "envoy", kFakeEnvoy);
  std::ofstream(record().string() + ".exits") << "1\n0\n";
  Start();
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 3; }));

  // Each line: word, pid, time; a run writes "exit" just before it exits.
  auto parse = [](const std::vector<std::string>& lines, std::vector<std::string>& pids, std::vector<double>& times) {
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string word, pid;
      double t;
      in >> word >> pid >> t;
      pids.push_back(pid);
      times.push_back(t);
    }
  };
  std::vector<std::string> pids, exit_pids;
  std::vector<double> starts, exits;
  parse(Starts(), pids, starts);
  parse(Lines(Read(record()), "exit "), exit_pids, exits);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_GE(starts[1] - exits[0], 1.0);
  EXPECT_GE(starts[2] - exits[1], 1.0);

  const std::string envoy = (bin() / "envoy").string();
  EXPECT_THAT(Log("info "),
              ElementsAre("info Starting Envoy (" + envoy + ")", "info Envoy exited with exit status 1",
                          "info Restarting Envoy (" + envoy + ")", "info Restarting Envoy (" + envoy + ")"));
  EXPECT_EQ(Read(base::EnvoyLogFileName() + ".1"), "envoy output " + pids[1] + "\n");
  ASSERT_TRUE(Eventually([&] { return Read(base::EnvoyLogFileName()) == "envoy output " + pids[2] + "\n"; }));

  const std::string path = std::getenv("PATH");
  EXPECT_EQ(path, bin().string() + ":" + (root_ / "nothing").string() + ":/usr/bin:/bin");
  EXPECT_EQ(Stop(), std::nullopt);
}

// Rotation renames the access log and sends SIGUSR1; a missing access log is only a
// warning; a second rotation on the same day returns the first file and sends nothing.
TEST_F(RunnerTest, RotateLogsSignalsEnvoyAtMostOncePerDay) {
  auto none = RotateLogs();
  ASSERT_FALSE(none.has_value());  // no Envoy was ever started
  platform::log::SetHook(nullptr);
  SetUpLogHook();

  WriteScript(bin() / "envoy", kFakeEnvoy);
  Start();
  ASSERT_TRUE(Eventually([&] { return !Starts().empty() && Pid() != 0; }));
  const std::string pid = std::to_string(Pid());

  auto first = RotateLogs();  // no access.log yet
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(Log("warn error rotating logs: rename " + base::AccessLogFileName()).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Lines(Read(record()), "usr1 ").size() == 1; }));

  std::ofstream(base::AccessLogFileName()) << "CALLING line\n";
  auto second = RotateLogs();
  ASSERT_TRUE(second.has_value());
  const std::string name = fs::path(*second).filename().string();
  EXPECT_EQ(fs::path(*second).parent_path(), fs::path(base::BaseDirectory()));
  EXPECT_TRUE(name.starts_with("access-") && name.ends_with(".log") && name.size() == 26) << name;
  EXPECT_EQ(Read(*second), "CALLING line\n");
  ASSERT_TRUE(Eventually([&] { return Lines(Read(record()), "usr1 ").size() == 2; }));

  auto third = RotateLogs();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *second);

  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_THAT(Lines(Read(record()), "usr1 "), ElementsAre("usr1 " + pid, "usr1 " + pid));
  fs::remove(*second);
  EXPECT_FALSE(RotateLogs().has_value());  // Envoy has exited: the signal cannot be sent
}

// With no executable the runner waits; a build placed in the temporary directory is
// installed with "setcap.sh" after Kickstart, and Envoy starts.
TEST_F(RunnerTest, WaitsForAnExecutableUntilKickstart) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Logged("info No Envoy binary, waiting for kickstart"); }));
  // The operator is told how to get one.
  EXPECT_TRUE(Eventually([&] {
    return Logged(
        "info To get Envoy: put an envoy executable on PATH, or download one in the terminal UI "
        "(p for proxy status, then p to pick a version)");
  }));
  EXPECT_EQ(Pid(), 0);

  auto tmp = LocalQXTempDir();
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(*tmp, (root_ / "home/.local/qx/tmp").string());
  auto downloads = LocalQXDownloadsDir();
  ASSERT_TRUE(downloads.has_value());
  EXPECT_EQ(*downloads, (root_ / "home/.local/qx/downloads").string());
  EXPECT_TRUE(fs::is_directory(*downloads));
  EXPECT_EQ(LocalQXDir().value_or(""), (root_ / "home/.local/qx").string());
  WriteScript(fs::path(*tmp) / "envoy", kFakeEnvoy);
  Kickstart();  // once: kept even when it comes before the runner waits
  ASSERT_TRUE(Eventually([&] { return Logged("info Kickstart received"); }));
  ASSERT_TRUE(Eventually([&] { return !Starts().empty(); }));

  const std::string envoy = (bin() / "envoy").string();
  EXPECT_TRUE(Logged("info Starting Envoy (" + envoy + ")"));
  EXPECT_FALSE(fs::exists(fs::path(*tmp) / "envoy"));
  EXPECT_EQ(Read(bin() / "setcap.sh"),
            "#!/bin/sh\n# Run this to give your envoy the ability to bind to ports < 1024\n"
            "sudo setcap 'cap_net_bind_service=+ep' " +
                envoy);
  EXPECT_EQ(fs::status(bin() / "setcap.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  Kickstart();  // while Envoy runs: no effect, returns at once
  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_EQ(Starts().size(), 1u);
}

// A stop while waiting for an executable ends the runner without "Kickstart received".
TEST_F(RunnerTest, StopWhileWaitingForKickstart) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Logged("info No Envoy binary, waiting for kickstart"); }));
  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_FALSE(Logged("info Kickstart received"));
}

// An executable that cannot be started ends the runner with that error.
TEST_F(RunnerTest, StartFailureEndsTheRunner) {
  WriteScript(bin() / "envoy", "#!/no/such/interpreter\n");
  Start();
  wg_.Wait();
  auto outcome = done_.WaitFirst();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->message(), "fork/exec " + (bin() / "envoy").string() + ": no such file or directory");
}

// The child gets SIGTERM when the thread that started it ends, so Envoy never outlives
// the runner (nor QX).
TEST(StartChild, ChildIsTerminatedWhenItsParentThreadEnds) {
  const fs::path rec = fs::path(::testing::TempDir()) / ("qx-pdeathsig-" + std::to_string(::getpid()));
  fs::remove(rec);
  const std::string script = "trap 'echo term >> " + rec.string() + "; exit 0' TERM; echo up >> " + rec.string() +
                             "; while :; do sleep 0.05; done";
  pid_t pid = 0;
  std::thread([&] {
    auto started = detail::StartChild("/bin/sh", {"-c", script}, 2);
    ASSERT_TRUE(started.has_value());
    pid = *started;
    ASSERT_TRUE(Eventually([&] { return Read(rec) == "up\n"; }));
  }).join();
  ASSERT_NE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(detail::ExitedWithSuccess(status)) << detail::DescribeExit(status);
  EXPECT_EQ(Read(rec), "up\nterm\n");
  fs::remove(rec);
}

// Exit descriptions name the status or the signal.
TEST(DescribeExit, StatusOrSignal) {
  auto status_of = [](const char* script) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script, nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  EXPECT_EQ(detail::DescribeExit(status_of("exit 1")), "exit status 1");
  EXPECT_EQ(detail::DescribeExit(status_of("kill -INT $$")), "signal: interrupt");
  EXPECT_EQ(detail::DescribeExit(status_of("kill -KILL $$")), "signal: killed");
  EXPECT_TRUE(detail::ExitedWithSuccess(status_of("exit 0")));
  EXPECT_FALSE(detail::ExitedWithSuccess(status_of("exit 2")));
}

}  // namespace
}  // namespace qx::envoy::proxy
