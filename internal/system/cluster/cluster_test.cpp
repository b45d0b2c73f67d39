#include "internal/system/cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/cache/cache.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

extern char** environ;

namespace qx::system::cluster {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake Nomad (testdata/fake_nomad.py) in its own temporary directory.
class FakeNomad {
 public:
  explicit FakeNomad(const std::string& mode) {
    std::vector<std::string> args = {"/usr/bin/python3", QX_FAKE_NOMAD, mode, dir_.str()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(10ms);
    address_ = "http://127.0.0.1:" + ReadFile(dir_ / "port");
  }
  ~FakeNomad() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  // The paths of the stream requests so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ / "requests"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  platform::testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Runs the observer with short waits, counting updates and keeping the log lines.
class Observer : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::ClearAddresses();
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([lines = lines_](platform::log::Level, std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    });
  }
  void TearDown() override {
    if (stop_) {
      stop_->TrySend(true);
      wg_.WaitFor(10s);
    }
    platform::log::SetHook(nullptr);
    cache::ClearAddresses();
    unsetenv("NOMAD_ADDR");
  }
  void Start(std::chrono::milliseconds first_wait = 10ms, std::chrono::milliseconds reconnect_wait = 100ms) {
    stop_ = cluster::Run(done_, wg_, "cluster observer",
                         {.update = [u = updates_] { ++*u; },
                          .first_wait = first_wait,
                          .debounce = 300ms,
                          .reconnect_wait = reconnect_wait});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  struct Lines_ {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines_> lines_ = std::make_shared<Lines_>();
  std::shared_ptr<std::atomic<int>> updates_ = std::make_shared<std::atomic<int>>(0);
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
};

// A burst of five events gives one update after the debounce; the open stream ends
// promptly on stop, and nothing is posted on the completion channel.
TEST_F(Observer, BurstOfEventsGivesOneUpdateAndStopEndsTheStream) {
  FakeNomad nomad("burst");
  setenv("NOMAD_ADDR", nomad.address().c_str(), 1);
  Start();
  ASSERT_TRUE(Eventually([&] { return *updates_ >= 1; }));
  std::this_thread::sleep_for(800ms);  // heartbeats keep coming; no further update
  EXPECT_EQ(*updates_, 1);
  EXPECT_EQ(nomad.Requests(), std::vector<std::string>{"/v1/event/stream?topic=Allocation"});
  EXPECT_EQ(Count("Watching Nomad events at " + nomad.address()), 1);
  EXPECT_EQ(Count("Updating Envoy configuration due to Nomad event"), 1);
  EXPECT_EQ(cache::GetAddress("nomad"), nomad.address());

  stop_->Send(true);
  EXPECT_TRUE(wg_.WaitFor(10s));
  EXPECT_EQ(Count("Stopped cluster observer"), 1);
  EXPECT_FALSE(done_.chan().TryRecv().has_value());
}

// A stream that Nomad ends is reopened after the wait; heartbeats never update.
TEST_F(Observer, ReconnectsWhenNomadEndsTheStream) {
  FakeNomad nomad("close");
  setenv("NOMAD_ADDR", nomad.address().c_str(), 1);
  Start();
  ASSERT_TRUE(Eventually([&] { return nomad.Requests().size() >= 3; }));
  EXPECT_TRUE(Eventually([&] { return Count("Watching Nomad events at") >= 3; }));
  stop_->Send(true);
  EXPECT_TRUE(wg_.WaitFor(10s));
  std::this_thread::sleep_for(500ms);  // longer than the debounce
  EXPECT_EQ(*updates_, 0);
}

// A line that is not JSON ends the observer by itself, with the decoder's error logged.
TEST_F(Observer, LineThatIsNotJsonEndsTheObserver) {
  FakeNomad nomad("bad");
  setenv("NOMAD_ADDR", nomad.address().c_str(), 1);
  Start();
  EXPECT_TRUE(wg_.WaitFor(20s));
  EXPECT_EQ(Count("Error unmarshalling JSON response from Nomad"), 1);
  EXPECT_EQ(*updates_, 0);
  EXPECT_FALSE(done_.chan().TryRecv().has_value());
}

// Without NOMAD_ADDR the default address is used; with nothing there the observer makes
// one attempt and ends, logging only its start and stop.
TEST_F(Observer, UnreachableNomadEndsQuietly) {
  unsetenv("NOMAD_ADDR");
  Start();
  ASSERT_TRUE(wg_.WaitFor(30s));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Starting cluster observer", "Stopped cluster observer"}));
  EXPECT_EQ(cache::GetAddress("nomad"), "http://localhost:4646");
  EXPECT_FALSE(done_.chan().TryRecv().has_value());
}

// A stop during the first wait ends the observer before any request.
TEST_F(Observer, StopDuringTheFirstWaitMakesNoRequest) {
  FakeNomad nomad("burst");
  setenv("NOMAD_ADDR", nomad.address().c_str(), 1);
  Start(1000ms);
  stop_->Send(true);
  EXPECT_TRUE(wg_.WaitFor(10s));
  EXPECT_TRUE(nomad.Requests().empty());
  EXPECT_EQ(Count("Watching"), 0);
}

}  // namespace
}  // namespace qx::system::cluster
