#include "platform/http/detail/poller.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::http::detail {
namespace {

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A socket pair whose first end is registered; each byte written to the second end is
// taken in by a poller thread, which notes itself.
struct Registered {
  int fds[2] = {-1, -1};
  uint64_t id = 0;
  std::shared_ptr<Poller::Callback> cb;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::promise<void> got;

  explicit Registered(Poller& poller) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    cb = std::make_shared<Poller::Callback>([this](uint32_t events) {
      if (events == 0) return;
      char c;
      (void)!::read(fds[0], &c, 1);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      got.set_value();
    });
    id = poller.Add(fds[0], cb);
    EXPECT_NE(id, 0u);
  }
  // Arms the registration, writes a byte and waits until a poller thread took it.
  void RoundTrip(Poller& poller) {
    got = {};
    auto f = got.get_future();
    ASSERT_TRUE(poller.Modify(fds[0], id, EPOLLIN));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  void Close(Poller& poller) {
    poller.Remove(fds[0], id);
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// With an epoll set per thread, sockets go to the threads in turn and stay on theirs:
// each is served by one thread, and as many sockets as threads by as many threads.
TEST(Poller, SocketsSpreadOverThreadsAndStay) {
  Poller poller(4, 1);
  std::vector<std::unique_ptr<Registered>> regs;
  for (int i = 0; i < 4; ++i) regs.push_back(std::make_unique<Registered>(poller));
  for (int round = 0; round < 20; ++round) {
    for (auto& r : regs) r->RoundTrip(poller);
  }
  std::set<std::thread::id> all;
  for (auto& r : regs) {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->threads.size(), 1u);
    all.insert(r->threads.begin(), r->threads.end());
  }
  EXPECT_EQ(all.size(), 4u);
  for (auto& r : regs) r->Close(poller);
  poller.Stop();
}

// A poller thread starts when its first socket comes: one socket, one thread.
TEST(Poller, ThreadsStartWithTheirFirstSocket) {
  const size_t before = ThreadsOfProcess();
  Poller poller(8, 1);
  Registered a(poller);
  a.RoundTrip(poller);
  EXPECT_EQ(ThreadsOfProcess(), before + 1);
  Registered b(poller);
  b.RoundTrip(poller);
  EXPECT_EQ(ThreadsOfProcess(), before + 2);
  a.Close(poller);
  b.Close(poller);
  poller.Stop();
}

}  // namespace
}  // namespace platform::http::detail
