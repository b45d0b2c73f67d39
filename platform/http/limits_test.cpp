// The HTTP/2 server against careless or hostile peers: raw nghttp2 clients that open more
// streams than they may, reset them at once, never read, or stay through a shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/h2peer.h"
#include "platform/testsupport/tempdir.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

using testing::Answered;
using testing::H2Peer;
using testing::Refused;

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello\n"); });
    // Blocks until the test lets it go (at the latest after 10 s), whatever its peer does.
    router_.Handle("/block", [this](Request&, ResponseWriter& w) {
      ++running_;
      const auto until = Clock::now() + 10s;
      while (!release_.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      --running_;
      (void)w.Write("released\n");
    });
    router_.Handle("/sleep", [](Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(1500ms);
      (void)w.Write("slept\n");
    });
    // 512 KiB in 1 KiB writes, as a streaming reply of many small messages.
    router_.Handle("/expand", [](Request&, ResponseWriter& w) {
      const std::string chunk(1024, 'x');
      for (int i = 0; i < 512 && w.Write(chunk); ++i) {
      }
    });
    sock_ = (dir_.path() / "s").string();
  }
  void Serve(ServerOptions options = {.http1 = false}) {
    server_ = std::make_unique<Server>(reactor_, router_.AsHandler(), options);
    ASSERT_TRUE(server_->ListenUnix(sock_));
    serve_thread_ = std::thread([this] {
      (void)server_->Serve();
      served_ = true;
    });
  }
  void TearDown() override {
    release_ = true;
    if (server_) (void)server_->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  testsupport::TempDir dir_;
  std::string sock_;
  Reactor reactor_{2};
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serve_thread_;
  std::atomic<bool> served_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> running_{0};
};

// Threads a connection's burst may add: the connection's bound of streams on handler
// threads, with room for the test's own.
constexpr long kThreadSlack = 110;

// A burst of 600 requests to a blocking route on one connection: at most the advertised
// bound run, the rest are refused, the process's threads stay bounded, and another
// connection is still answered. With and without thread-free routes on the server.
TEST_F(LimitsTest, BurstOfBlockingRequestsIsBounded) {
  const AsyncHandler async = [](std::shared_ptr<AsyncExchange> ex) {
    ex->Finish();
    return std::function<void()>([] {});
  };
  struct Case {
    const char* name;
    bool async_routes;
    uint32_t want_max_concurrent;
  };
  for (const Case& c : {Case{"blocking routes only", false, 100}, Case{"beside thread-free routes", true, 4096}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    release_ = false;
    server_.reset();
    ServerOptions options{.http1 = false};
    if (c.async_routes) options.async_route = [&](std::string_view p) { return p == "/async" ? &async : nullptr; };
    Serve(options);
    const long threads_before = ProcStatus("Threads");
    H2Peer burst(sock_);
    ASSERT_TRUE(burst.connected());
    for (int i = 0; i < 600; ++i) burst.Get("/block");
    burst.Send();  // all at once, before the server's SETTINGS are read
    EXPECT_TRUE(burst.Pump([&] { return burst.Count(Refused) >= 500; }, 10s));
    EXPECT_EQ(burst.max_concurrent, c.want_max_concurrent);
    EXPECT_EQ(burst.Count(Refused), 500);
    const long threads_peak = ProcStatus("Threads");
    EXPECT_LE(threads_peak - threads_before, kThreadSlack);
    EXPECT_LE(running_.load(), 100);

    H2Peer other(sock_);
    other.Get("/hello");
    EXPECT_TRUE(other.Pump([&] { return other.Count(Answered) == 1; }, 5s));
    EXPECT_EQ(other.streams[1].body, "hello\n");

    release_ = true;
    EXPECT_TRUE(burst.Pump([&] { return burst.Count(Answered) == 100; }, 10s));
  }
}

// Requests reset as soon as they are sent ("rapid reset") on a slow route pile up no
// threads: the handlers still running count against the connection's bound.
TEST_F(LimitsTest, RapidResetOnSlowRouteIsBounded) {
  Serve();
  const long threads_before = ProcStatus("Threads");
  H2Peer peer(sock_);
  ASSERT_TRUE(peer.connected());
  for (int round = 0; round < 10; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(peer.Get("/block"));
    peer.Send();
    for (int32_t id : ids) peer.Reset(id);
    peer.Send();
    peer.Pump([] { return false; }, 20ms);
  }
  peer.Pump([] { return false; }, 200ms);
  EXPECT_LE(ProcStatus("Threads") - threads_before, kThreadSlack);
  EXPECT_LE(running_.load(), 100);
  EXPECT_FALSE(peer.eof);
}

// A client that opens 300 streaming replies with a window of 0 and never reads: their
// handlers wait on at most the connection's bound of threads, and what the connection
// holds unsent stays bounded.
TEST_F(LimitsTest, NeverReadingClientHoldsBoundedThreadsAndMemory) {
  Serve();
  const long threads_before = ProcStatus("Threads");
  const long rss_before = ProcStatus("VmRSS");
  H2Peer peer(sock_, 0);
  ASSERT_TRUE(peer.connected());
  for (int i = 0; i < 300; ++i) peer.Get("/expand");
  peer.Send();
  peer.Pump([&] { return peer.Count([](const H2Peer::Stream& s) { return s.status == 200 || s.closed; }) == 300; }, 5s);
  std::this_thread::sleep_for(500ms);  // the handlers write what they may
  EXPECT_LE(ProcStatus("Threads") - threads_before, kThreadSlack);
  // 300 replies of 512 KiB would be 150 MB; a connection holds about 3 MB at most.
  EXPECT_LE(ProcStatus("VmRSS") - rss_before, 40 * 1024);
  EXPECT_FALSE(peer.eof);
}

// A graceful stop answers a running request before the connection closes (and refuses
// one that comes after its GOAWAY), and Serve returns only after that answer.
TEST_F(LimitsTest, ShutdownAnswersRunningRequest) {
  Serve();
  H2Peer peer(sock_);
  ASSERT_TRUE(peer.connected());
  const int32_t running = peer.Get("/sleep");
  peer.Send();
  peer.Pump([] { return false; }, 200ms);
  std::thread stop([this] { (void)server_->Shutdown(); });
  // A request sent after the GOAWAY left (the peer has not read it yet) is refused.
  std::this_thread::sleep_for(300ms);
  const int32_t late = peer.Get("/hello");
  peer.Send();
  EXPECT_TRUE(peer.Pump([&] { return peer.goaway && peer.streams[late].closed; }, 2s));
  EXPECT_TRUE(Refused(peer.streams[late]));
  EXPECT_TRUE(peer.Pump([&] { return peer.streams[running].closed; }, 5s));
  EXPECT_FALSE(served_.load());  // Serve waits for the stop to finish
  stop.join();
  EXPECT_TRUE(Answered(peer.streams[running]));
  EXPECT_EQ(peer.streams[running].body, "slept\n");
  serve_thread_.join();
  EXPECT_TRUE(served_.load());
}

}  // namespace
}  // namespace platform::http
