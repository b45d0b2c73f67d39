/*
 * Checks the process facts against live kernel data and small hand-written status files, then the
 * shutdown post and the thread dump. The dump test parks three named threads in a known function,
 * so that their names, states and frames can be looked for in the text.
 */
#include "internal/system/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testsupport/tempdir.h"

namespace qx::system::process {
namespace {

TEST(ShortenVersion, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"v0.1.0-20261217020457-abcdef123456+dirty", "v0.1.0-abcdef12*"},
      {"v0.1.0-20261217020457-abcdef123456", "v0.1.0-abcdef12"},
      {"v1.2.3", "v1.2.3"},
      {"v1.2.3+dirty", "v1.2.3+dirty*"},
      {"v1.2.3-rc1", "v1.2.3-rc1"},  // two parts stay unchanged
      {"a-b-c", "a-c"},
      {"(devel)", "(devel)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenVersion(c.in), c.want) << c.in;
  EXPECT_FALSE(Identifier().empty());
}

// The values go into a set, where a repeat would collapse, so 8 threads with 100 calls each must
// leave 800 entries.
TEST(GetGID, DistinctAcrossThreads) {
  std::set<int64_t> seen;
  std::mutex m;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        auto v = GetGID();
        // Taken after GetGID has returned, so the calls under test can overlap.
        std::lock_guard lock(m);
        seen.insert(v);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.size(), 800u);
  EXPECT_GE(*seen.begin(), 1);
}

TEST(ProcessMemoryUsage, ReadsVmRssAndReportsEachFailure) {
  auto self = ProcessMemoryUsage(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(*self, 0u);

  const platform::testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is used.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  EXPECT_EQ(MemoryUsageFromStatusFile(write("ok", "Name:\tx\nVmRSS:\t  1234 kB\n")).value(), 1234u * 1024);
  auto bad = MemoryUsageFromStatusFile(write("bad", "VmRSS:\tlots kB\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), testing::StartsWith("failed to parse VmRSS value: "));
  const auto none_path = write("none", "Name:\tx\n");
  auto none = MemoryUsageFromStatusFile(none_path);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "VmRSS not found in " + none_path);
  auto missing = MemoryUsageFromStatusFile((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), testing::StartsWith("failed to open " + (dir / "missing").string() + ": "));
}

TEST(Facts, NamesAreNeverEmpty) {
  EXPECT_FALSE(Hostname().empty());
  EXPECT_FALSE(Username().empty());
  EXPECT_FALSE(UnameM().empty());
  EXPECT_THAT(UnameSR(), testing::StartsWith("Linux "));
  EXPECT_EQ(UnameSRM(), UnameSR() + " " + UnameM());
}

TEST(Shutdown, PostsAnEmptyValueOnTheRegisteredChannel) {
  Shutdown();  // nothing registered: no effect
  base::Completion done;
  RegisterShutdownChannel(&done);
  Shutdown();
  EXPECT_EQ(done.WaitFirst(), std::nullopt);
  EXPECT_EQ(done.chan().Size(), 0u);
  // The completion is local to this test, so the global pointer to it must be cleared before it
  // goes out of scope.
  RegisterShutdownChannel(nullptr);
}

// Where the probe threads wait: a function of the program's own, not exported.
[[gnu::noinline]] void ProbeWaits(std::mutex& mu, std::condition_variable& cv, const bool& stop) {
  // The wait gives mu up while it blocks, so all three probes can be parked here together. The
  // predicate sends a thread back to waiting after a spurious wake-up.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop; });
  asm volatile("");
}

// Every thread appears with its name, its state and its own frames, not only the calling
// one, with the functions named (also those the program does not export); a dump is cut
// at its bound, and dumps can follow each other.
TEST(StackTraces, EveryThreadWithNameStateAndFrames) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes its own element and nothing is reallocated under the
  // others.
  std::vector<pid_t> tids(3, 0);
  std::atomic<int> ready{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), ("qx-probe-" + std::to_string(i)).c_str());
      tids[i] = static_cast<pid_t>(::gettid());
      // Counted after the id is stored: once ready is 3, the main thread can read all of tids.
      ++ready;
      ProbeWaits(mu, cv, stop);
    });
  }
  while (ready < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int round = 0; round < 2; ++round) {
    const std::string dump = StackTraces(4 << 20);
    for (int i = 0; i < 3; ++i) {
      const std::string head = "thread " + std::to_string(tids[i]) + " [qx-probe-" + std::to_string(i) + "] state S\n";
      const auto at = dump.find(head);
      ASSERT_NE(at, std::string::npos) << dump;
      const auto end = dump.find("\n\n", at);
      // The section stops before the newline of its last frame, so 3 newlines in it mean at least
      // 4 frames.
      const std::string section = dump.substr(at + head.size(), end - at - head.size());
      EXPECT_GE(std::count(section.begin(), section.end(), '\n'), 3) << section;  // frames, one a line
      EXPECT_THAT(section, testing::Not(testing::HasSubstr("no answer")));
      // ProbeWaits has internal linkage, so its name has to come from the program's own symbol
      // table, demangled with its parameter types.
      EXPECT_THAT(section, testing::HasSubstr("ProbeWaits(std::mutex&, std::condition_variable&, bool const&)+0x"));
    }
    EXPECT_THAT(dump, testing::HasSubstr("(dumping)"));
  }
  EXPECT_LE(StackTraces(300).size(), 300u);
  {
    // Setting stop under mu closes the gap between a probe's check of stop and its sleep, where
    // the notification would be lost.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  // The probes hold references to mu, cv and stop, so they must end before those locals do.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qx::system::process
