// The HTTP/2 server against careless or hostile peers: raw nghttp2 clients that open more
// streams than they may, reset them at once, never read, or stay through a shutdown.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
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

// A raw HTTP/2 client on a unix socket, run by the test's thread: requests are queued and
// leave with Send; Pump reads what the server sends.
class Peer {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };

  // `window`: SETTINGS_INITIAL_WINDOW_SIZE (0: the server may send no body byte).
  explicit Peer(const std::string& path, uint32_t window = 65535) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1 << 20);  // send what the test asks for
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Peer() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }

  int32_t Get(const std::string& path) {
    const std::string method = "GET", scheme = "http", authority = "x";
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string k[] = {":method", ":scheme", ":authority", ":path"};
    nghttp2_nv nva[] = {nv(k[0], method), nv(k[1], scheme), nv(k[2], authority), nv(k[3], path)};
    int32_t id = nghttp2_submit_request(session_, nullptr, nva, 4, nullptr, nullptr);
    streams[id];
    return id;
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void Send() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(fd_, data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          eof = true;
          return;
        }
        sent += w;
      }
    }
  }
  // Reads until `done()` holds or `wait` has passed (or the server closed); done() then.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!done() && !eof) {
      Send();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        break;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
        eof = true;
      }
    }
    Send();
    return done();
  }
  int Count(const std::function<bool(const Stream&)>& pred) const {
    int n = 0;
    for (const auto& [id, s] : streams) n += pred(s) ? 1 : 0;
    return n;
  }

  std::map<int32_t, Stream> streams;
  uint32_t max_concurrent = 0;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS, once known
  bool goaway = false;
  bool eof = false;

 private:
  static Peer& Of(void* ud) { return *static_cast<Peer*>(ud); }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      Of(ud).streams[f->hd.stream_id].status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    Of(ud).streams[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* ud) {
    auto& s = Of(ud).streams[id];
    s.closed = true;
    s.error = error;
    return 0;
  }
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* f, void* ud) {
    if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      Of(ud).max_concurrent = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    if (f->hd.type == NGHTTP2_GOAWAY) Of(ud).goaway = true;
    return 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
};

bool Answered(const Peer::Stream& s) { return s.closed && s.error == 0 && s.status == 200; }
bool Refused(const Peer::Stream& s) { return s.closed && s.error == NGHTTP2_REFUSED_STREAM; }

class LimitsTest : public testing::Test {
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
    Peer burst(sock_);
    ASSERT_TRUE(burst.connected());
    for (int i = 0; i < 600; ++i) burst.Get("/block");
    burst.Send();  // all at once, before the server's SETTINGS are read
    EXPECT_TRUE(burst.Pump([&] { return burst.Count(Refused) >= 500; }, 10s));
    EXPECT_EQ(burst.max_concurrent, c.want_max_concurrent);
    EXPECT_EQ(burst.Count(Refused), 500);
    const long threads_peak = ProcStatus("Threads");
    EXPECT_LE(threads_peak - threads_before, kThreadSlack);
    EXPECT_LE(running_.load(), 100);

    Peer other(sock_);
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
  Peer peer(sock_);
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
  Peer peer(sock_, 0);
  ASSERT_TRUE(peer.connected());
  for (int i = 0; i < 300; ++i) peer.Get("/expand");
  peer.Send();
  peer.Pump([&] { return peer.Count([](const Peer::Stream& s) { return s.status == 200 || s.closed; }) == 300; }, 5s);
  std::this_thread::sleep_for(500ms);  // the handlers write what they may
  EXPECT_LE(ProcStatus("Threads") - threads_before, kThreadSlack);
  // 300 replies of 512 KiB would be 150 MB; a connection holds about 3 MB at most.
  EXPECT_LE(ProcStatus("VmRSS") - rss_before, 40 * 1024);
  EXPECT_FALSE(peer.eof);
}

// A graceful stop answers a running request before the connection closes, and Serve
// returns only after that answer.
TEST_F(LimitsTest, ShutdownAnswersRunningRequest) {
  Serve();
  Peer peer(sock_);
  ASSERT_TRUE(peer.connected());
  const int32_t running = peer.Get("/sleep");
  peer.Send();
  peer.Pump([] { return false; }, 200ms);
  std::thread stop([this] { (void)server_->Shutdown(); });
  EXPECT_TRUE(peer.Pump([&] { return peer.goaway; }, 2s));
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
