#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/detail/reactor_impl.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using testsupport::TempDir;

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/hello", [](Request& req, ResponseWriter& w) { (void)w.Write("hello " + req.proto + "\n"); });
    router_.Handle("/@{client}/signin",
                   [](Request& req, ResponseWriter& w) { (void)w.Write("client=" + req.PathValue("client") + "\n"); });
    // Streams the body back as it comes, then sends a trailer.
    router_.Handle("/echo", [](Request& req, ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.WriteHeader(200);
      char buf[1024];
      for (;;) {
        auto n = req.Read(buf);
        if (!n) break;
        if (!w.Write(std::string_view(buf, *n))) return;
      }
      w.Trailer().Set("X-End", "done");
    });
    sock_ = (dir_.path() / "s").string();
  }
  void Serve(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(reactor_, router_.AsHandler(), options);
    ASSERT_TRUE(server_->ListenUnix(sock_));
    serve_thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  TempDir dir_;
  std::string sock_;
  Reactor reactor_{2};
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serve_thread_;
  Status serve_result_;
};

// curl reaches the same handler over HTTP/1.1 and over HTTP/2 with prior knowledge; the
// router cleans paths, fills path variables and answers 404 for the rest.
TEST_F(ServerTest, CurlHttp1AndHttp2OnOneSocket) {
  Serve({.idle_timeout = std::chrono::milliseconds(200)});
  struct Case {
    std::string flags, path, want;
  };
  const Case cases[] = {
      {"", "/hello", "200 hello HTTP/1.1\n"},
      {"--http2-prior-knowledge", "/hello", "200 hello HTTP/2.0\n"},
      {"--http2-prior-knowledge", "/@corp/signin", "200 client=corp\n"},
      {"", "/@corp/signin", "200 client=corp\n"},
      {"--http2-prior-knowledge", "/@/signin", "404 404 page not found\n"},
      {"", "/@a/b/signin", "404 404 page not found\n"},
      {"--http2-prior-knowledge", "/a//../hello", "301 "},
      {"", "/./hello?x=1", "301 "},
      {"--http2", "/hello", "200 hello HTTP/2.0\n"},  // HTTP/1.1 upgraded to h2c
      {"--http2", "/@corp/signin", "200 client=corp\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags + " " + c.path);
    auto [body, rc2] = Shell("curl -s --path-as-is " + c.flags + " --unix-socket " + sock_ + " http://x" + c.path);
    auto [code, rc3] = Shell("curl -s -o /dev/null --path-as-is " + c.flags + " --unix-socket " + sock_ +
                             " -w '%{http_code}' http://x" + c.path);
    std::string got = code + " " + body;
    if (c.want.ends_with(' ')) {
      EXPECT_EQ(code + " ", c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  auto [verbose, vrc] = Shell("curl -sv --http2 --unix-socket " + sock_ + " http://x/hello 2>&1");
  EXPECT_THAT(verbose, HasSubstr("HTTP/1.1 101 Switching Protocols"));  // it did upgrade
  EXPECT_THAT(verbose, HasSubstr("HTTP/2 200"));
  auto [loc, rc] = Shell("curl -s -D - -o /dev/null --path-as-is --unix-socket " + sock_ + " 'http://x/./hello?x=1'");
  EXPECT_THAT(loc, HasSubstr("Location: /hello?x=1"));
}

// The clean form a 301 leads to is sent percent-encoded: a decoded backslash cannot turn
// it into "/\host" (which browsers read as another host), nor a quote or "<" into markup.
TEST_F(ServerTest, RedirectToCleanPathIsEncoded) {
  Serve();
  struct Case {
    std::string path, location;
  };
  const Case cases[] = {
      {"/a/..%2F%5Cevil.example", "Location: /%5Cevil.example\r\n"},
      {"/a/..%2F%2F%5C%5Cevil.example/", "Location: /%5C%5Cevil.example/\r\n"},
      {"/a/..%2F%22%3E%3Cb%3Ex", "Location: /%22%3E%3Cb%3Ex\r\n"},
      {"/a/..%2Fx%0D%0AX-Evil:%201", "Location: /x%0D%0AX-Evil:%201\r\n"},
      {"/a/../%25zz?q=1", "Location: /%25zz?q=1\r\n"},
      {"/a/../b%20c", "Location: /b%20c\r\n"},
  };
  for (std::string flags : {"", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(flags + " " + c.path);
      auto [out, rc] =
          Shell("curl -s -i --path-as-is " + flags + " --unix-socket " + sock_ + " 'http://x" + c.path + "'");
      EXPECT_THAT(out, HasSubstr(flags.empty() ? "HTTP/1.1 301" : "HTTP/2 301")) << out;
      std::string want = c.location;
      if (!flags.empty()) want[0] = 'l';  // HTTP/2 names are in lower case
      EXPECT_THAT(out, HasSubstr(want)) << out;
      EXPECT_THAT(out, testing::Not(HasSubstr("\\"))) << out;
      EXPECT_THAT(out, testing::Not(HasSubstr("<b>"))) << out;
      EXPECT_THAT(out, testing::Not(HasSubstr("X-Evil: 1\r\n"))) << out;
    }
  }
}

// A header value with CR or LF cannot add a field of its own, on either protocol.
TEST_F(ServerTest, HeaderValuesCannotInjectFields) {
  router_.Handle("/inject", [](Request&, ResponseWriter& w) {
    w.Header().Set("X-Value", "a\r\nX-Evil: 1");
    w.Trailer().Set("X-Trail", "b\nX-Evil2: 2");
    (void)w.Write("x");
    (void)w.Flush();
  });
  Serve();
  for (std::string flags : {"", "--http2-prior-knowledge"}) {
    auto [out, rc] = Shell("curl -s -D - -o /dev/null " + flags + " --unix-socket " + sock_ + " http://x/inject");
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(out, HasSubstr("a  X-Evil: 1")) << flags;
    EXPECT_THAT(out, testing::Not(HasSubstr("\nX-Evil: 1"))) << flags;
    EXPECT_THAT(out, testing::Not(HasSubstr("\nX-Evil2"))) << flags;
  }
}

// Request bodies reach the handler on both protocols, a large HTTP/1.1 body through
// "Expect: 100-continue", and the streamed reply comes back whole.
TEST_F(ServerTest, CurlPostsBodies) {
  Serve();
  std::string file = (dir_.path() / "body").string();
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 300000; ++i) f << i << ',';
  }
  for (std::string flags : {"", "--http2-prior-knowledge", "--http2"}) {
    auto [out, rc] = Shell("curl -s " + flags + " --unix-socket " + sock_ + " --data-binary @" + file +
                           " http://x/echo | cmp - " + file + " && echo same");
    EXPECT_EQ(out, "same\n") << flags;
  }
}

// A body far larger than the send buffer, written at once and then in small pieces that
// join a partly sent buffer, arrives whole and in order.
TEST_F(ServerTest, LargeResponsesArriveWhole) {
  std::string body;
  for (int i = 0; body.size() < (7 << 20); ++i) body += std::to_string(i) + ',';
  const size_t first = 6 << 20;
  router_.Handle("/large", [&](Request&, ResponseWriter& w) {
    if (!w.Write(std::string_view(body).substr(0, first))) return;
    for (size_t at = first; at < body.size(); at += 1000) {
      if (!w.Write(std::string_view(body).substr(at, 1000))) return;
    }
  });
  Serve();
  const std::string file = (dir_.path() / "large").string();
  std::ofstream(file, std::ios::binary) << body;
  for (std::string flags : {"", "--http2-prior-knowledge"}) {
    auto [out, rc] =
        Shell("curl -s " + flags + " --unix-socket " + sock_ + " http://x/large | cmp - " + file + " && echo same");
    EXPECT_EQ(out, "same\n") << flags;
  }
}

// A server stopped and destroyed right after it started: the accept loops that have not
// run yet find it alive (a sanitizer build catches a loop that does not).
TEST(Server, DestroyedRightAfterStart) {
  TempDir dir;
  Reactor reactor(2);
  Router router;
  for (int i = 0; i < 200; ++i) {
    auto server = std::make_unique<Server>(reactor, router.AsHandler(), ServerOptions{});
    ASSERT_TRUE(server->ListenUnix((dir.path() / ("s" + std::to_string(i))).string()));
    ASSERT_TRUE(server->ListenTcp("127.0.0.1", 0));
    ASSERT_TRUE(server->Start());
    (void)server->Shutdown();
    server.reset();
  }
}

// An HTTP/2-only server refuses HTTP/1.1 and still answers HTTP/2.
TEST_F(ServerTest, Http2OnlyRefusesHttp1) {
  Serve({.http1 = false});
  auto [body, rc] = Shell("curl -s --unix-socket " + sock_ + " http://x/hello");
  EXPECT_NE(rc, 0);
  auto [body2, rc2] = Shell("curl -s --http2-prior-knowledge --unix-socket " + sock_ + " http://x/hello");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(body2, "hello HTTP/2.0\n");
}

// A second server on the same socket path fails with kListen.
TEST_F(ServerTest, ListenOnTakenSocketFails) {
  Serve();
  Server other(reactor_, router_.AsHandler());
  auto s = other.ListenUnix(sock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kListen);
  EXPECT_THAT(s.error().message(), HasSubstr(sock_));
}

// Our client streams a body while reading the reply; each write comes back before the
// next is sent; the trailer arrives after the body; the stream outlives the idle time-out.
TEST_F(ServerTest, ClientStreamsFullDuplexWithTrailers) {
  Serve({.http1 = false, .idle_timeout = std::chrono::milliseconds(100)});
  Client client(reactor_, {.unix_socket = sock_});
  auto s = client.Open(Context::Background(), "POST", "http://socket/echo", {});
  ASSERT_TRUE(s) << s.error().message();
  auto& stream = **s;
  ASSERT_TRUE(stream.WaitHead());
  EXPECT_EQ(stream.status(), 200);
  for (int i = 0; i < 5; ++i) {
    std::string msg = "ping " + std::to_string(i);
    ASSERT_TRUE(stream.Write(msg));
    std::string got;
    while (got.size() < msg.size()) {
      char buf[64];
      auto n = stream.Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      got.append(buf, *n);
    }
    EXPECT_EQ(got, msg);
    if (i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));  // longer than the idle time-out
  }
  stream.CloseSend();
  auto rest = stream.ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(stream.Trailer().Get("X-End"), "done");
}

// Requests share one kept connection; with no open stream the idle time-out closes it,
// and the client then dials a new one.
TEST_F(ServerTest, ConnectionReuseAndIdleClose) {
  Serve({.idle_timeout = std::chrono::milliseconds(100)});
  Client client(reactor_, {.unix_socket = sock_});
  auto get = [&] {
    auto r = client.Do(Context::Background(), {.url = "http://socket/hello"});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::string();
    auto body = (*r)->ReadAll();
    return body ? *body : std::string();
  };
  EXPECT_EQ(get(), "hello HTTP/2.0\n");
  EXPECT_EQ(get(), "hello HTTP/2.0\n");
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  for (int i = 0; i < 500 && server_->ConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(get(), "hello HTTP/2.0\n");
}

// `admit` is asked for each connection: refused ones are closed unanswered, and a place
// is held (HTTP/1.1 and HTTP/2 alike) until its connection has closed.
TEST_F(ServerTest, AdmitHoldsAPlacePerOpenConnection) {
  auto open = std::make_shared<std::atomic<int>>(0);
  Serve({.admit = [open]() -> std::shared_ptr<void> {
    if (open->fetch_add(1) >= 1) {
      open->fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<void>(open.get(), [open](void*) { open->fetch_sub(1); });
  }});
  auto curl = [&] { return Shell("curl -s --max-time 5 --unix-socket " + sock_ + " http://socket/hello"); };
  {
    // HTTP/2: the client keeps its connection after the exchange.
    auto client = std::make_unique<Client>(reactor_, ClientOptions{.unix_socket = sock_});
    auto r = client->Do(Context::Background(), {.url = "http://socket/hello"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE((*r)->ReadAll());
    r = std::unexpected(Error("done"));
    EXPECT_NE(curl().second, 0);
    client.reset();
  }
  for (int i = 0; i < 500 && open->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open->load(), 0);
  {
    // HTTP/1.1 kept alive.
    const int fd = testsupport::DialUnix(sock_);
    ASSERT_GE(fd, 0);
    std::string req = "GET /hello HTTP/1.1\r\nHost: s\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_GT(read(fd, buf, sizeof buf), 0);
    EXPECT_NE(curl().second, 0);
    close(fd);
  }
  for (int i = 0; i < 500 && open->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open->load(), 0);
  EXPECT_EQ(curl(), std::make_pair(std::string("hello HTTP/1.1\n"), 0));
}

// The request context ends when the peer goes away, on HTTP/1.1 as on HTTP/2; a kept
// HTTP/1.1 connection still serves the next request after a handler ran.
TEST_F(ServerTest, ContextEndsWhenPeerGoesAway) {
  std::atomic<int> ended{0};
  router_.Handle("/wait", [&](Request& req, ResponseWriter&) {
    if (req.context().WaitFor(std::chrono::seconds(20))) ++ended;
  });
  Serve();
  for (std::string flags : {"", "--http2-prior-knowledge"}) {
    auto [out, rc] = Shell("curl -s --max-time 0.3 " + flags + " --unix-socket " + sock_ + " http://x/wait");
    EXPECT_NE(rc, 0);
  }
  for (int i = 0; i < 500 && ended.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended.load(), 2);
  auto [out, rc] = Shell("curl -s --unix-socket " + sock_ + " http://x/hello http://x/hello");
  EXPECT_EQ(out, "hello HTTP/1.1\nhello HTTP/1.1\n");
}

// A request context ends the caller's wait for the head.
TEST_F(ServerTest, ClientContextCancelsTheRequest) {
  router_.Handle("/slow", [](Request& req, ResponseWriter&) { req.context().Wait(); });
  Serve();
  Client client(reactor_, {.unix_socket = sock_});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r = client.Do(ctx, {.url = "http://socket/slow"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadline);
}

// Failures to reach a server come back as kNetwork errors naming the target.
TEST(Client, DialFailuresNameTheTarget) {
  TempDir dir;
  Reactor reactor(1);
  std::string missing = (dir.path() / "missing.sock").string();
  Client unix_client(reactor, {.unix_socket = missing, .connect_timeout = std::chrono::seconds(5)});
  auto r = unix_client.Do(Context::Background(), {.url = "http://socket/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNetwork);
  EXPECT_THAT(r.error().message(), HasSubstr(missing));
  Client tcp_client(reactor);
  auto bad = tcp_client.Do(Context::Background(), {.url = "ftp://x/y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidArgument);
}

// Shutdown with open streams ends their contexts and bodies, waits for the handlers and
// returns; Serve then reports kServerClosed.
TEST_F(ServerTest, ShutdownEndsOpenStreams) {
  std::atomic<int> ended{0};
  router_.Handle("/hold", [&](Request& req, ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Flush();
    char buf[16];
    while (req.Read(buf)) {
    }
    EXPECT_TRUE(req.context().Done());
    ++ended;
  });
  Serve({.http1 = false});
  Client client(reactor_, {.unix_socket = sock_});
  std::vector<std::unique_ptr<ClientStream>> streams;
  for (int i = 0; i < 10; ++i) {
    auto s = client.Open(Context::Background(), "POST", "http://socket/hold", {});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->WaitHead());
    streams.push_back(std::move(*s));
  }
  ASSERT_TRUE(server_->Shutdown());
  EXPECT_EQ(ended.load(), 10);
  serve_thread_.join();
  ASSERT_FALSE(serve_result_);
  EXPECT_EQ(serve_result_.error().kind(), ErrorKind::kServerClosed);
  for (auto& s : streams) {
    auto r = s->ReadAll();  // the reply ends (cleanly or by reset); it never hangs
    (void)r;
  }
}

// A handler writing to a peer that stopped reading is released by the shutdown.
TEST_F(ServerTest, ShutdownReleasesWriterBlockedOnSlowPeer) {
  std::atomic<bool> blocked_write_failed{false};
  router_.Handle("/flood", [&](Request&, ResponseWriter& w) {
    std::string chunk(64 * 1024, 'x');
    while (w.Write(chunk)) {
    }
    blocked_write_failed = true;
  });
  Serve({.http1 = false});
  Client client(reactor_, {.unix_socket = sock_});
  auto s = client.Open(Context::Background(), "GET", "http://socket/flood", {}, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->WaitHead());
  char buf[10];
  ASSERT_TRUE((*s)->Read(buf));  // the flood has begun; nothing more is read
  // Let the stream window fill so the handler's write waits for a reader that never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server_->Shutdown());
  EXPECT_TRUE(blocked_write_failed.load());
}

// A connection whose first request is still unread on its socket (the poller threads are
// busy) is not idle: the idle time-out passes without a GOAWAY, and the request is served
// once a poller thread reads it.
TEST(Http2Server, IdleTimeoutSparesUnreadRequest) {
  TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  Reactor reactor(1);  // one poller thread, kept busy below
  Router router;
  router.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello\n"); });
  Server server(reactor, router.AsHandler(), {.http1 = false, .idle_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(server.ListenUnix(sock));
  ASSERT_TRUE(server.Start());

  // Keeps the poller thread busy until opened (at the latest when the test ends).
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool is_open = false;
    void Open() {
      if (!std::exchange(is_open, true)) open.set_value();
    }
    ~Gate() { Open(); }
  } gate;
  std::promise<void> busy;
  reactor.impl().poller->Later([&busy, opened = gate.opened] {
    busy.set_value();
    opened.wait();
  });
  busy.get_future().wait();

  const int fd = testsupport::DialUnix(sock);
  ASSERT_GE(fd, 0);
  // Preface, an empty SETTINGS, and HEADERS for GET /hello on stream 1 (HPACK: :method
  // GET, :scheme http, :path "/hello", :authority "x"), in one write.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string block = std::string("\x82\x86\x44\x06/hello\x41\x01x", 13);
  out += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));

  // Frames from the server until `until` holds for one or the wait ends; (type, stream).
  auto read_frames = [fd](std::chrono::milliseconds wait, auto until) {
    std::vector<std::pair<int, uint32_t>> frames;
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (in.size() >= 9) {
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
        const size_t len = (b(0) << 16) | (b(1) << 8) | b(2);
        if (in.size() < 9 + len) break;
        frames.emplace_back(b(3), ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu);
        in.erase(0, 9 + len);
        if (until(frames.back())) return frames;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return frames;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return frames;
      in.append(buf, static_cast<size_t>(n));
    }
  };
  constexpr int kGoaway = 7, kRstStream = 3, kHeaders = 1;
  auto refused = [](std::pair<int, uint32_t> f) { return f.first == kGoaway || f.first == kRstStream; };
  // Many idle time-outs pass while the request waits on the socket.
  for (auto f : read_frames(std::chrono::milliseconds(1000), refused)) EXPECT_FALSE(refused(f)) << f.first;
  gate.Open();
  auto frames = read_frames(std::chrono::seconds(10), [&](std::pair<int, uint32_t> f) {
    return refused(f) || (f.first == kHeaders && f.second == 1);
  });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), std::make_pair(kHeaders, 1u));
  ::close(fd);
  (void)server.Shutdown();
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"/", "/"},      {"", "/"},          {"//a", "/a"},  {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
                        {"/../a", "/a"}, {"/a/b/", "/a/b/"}, {"/a/..", "/"}, {"/a//b//", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Headers, CanonicalKeysAndMultipleValues) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-FOO-bar", "1");
  h.Add("x-foo-bar", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.entries()[1].first, "X-Foo-Bar");
  EXPECT_EQ(h.Values("x-foo-bar"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Foo-Bar", "3");
  EXPECT_EQ(h.Values("X-Foo-Bar"), (std::vector<std::string>{"3"}));
}

}  // namespace
}  // namespace platform::http
