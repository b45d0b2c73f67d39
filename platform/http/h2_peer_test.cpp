// Hostile and careless peers: raw HTTP/2 frames written by hand against the server and
// the client, and a server out of file descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/client.h"
#include "platform/http/detail/limits.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace platform::http {
namespace {

using testing::HasSubstr;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr int kHeaders = 1, kSettings = 4, kGoaway = 7, kContinuation = 9;
constexpr int kEndStream = 1, kEndHeaders = 4;

struct Frame {
  int type = 0;
  int flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string FrameBytes(int type, int flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const size_t n = payload.size();
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// A header block as HEADERS and, past 16 KiB, CONTINUATION frames.
std::string HeaderFrames(uint32_t stream, std::string_view block, bool end_stream) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  bool first = true;
  do {
    std::string_view part = block.substr(0, kMaxFrame);
    block.remove_prefix(part.size());
    int flags = (block.empty() ? kEndHeaders : 0) | (first && end_stream ? kEndStream : 0);
    out += FrameBytes(first ? kHeaders : kContinuation, flags, stream, part);
    first = false;
  } while (!block.empty());
  return out;
}

// GET /hello with :authority "x", no field added to the dynamic table.
const std::string kGetHello = std::string("\x82\x86\x04\x06/hello\x01\x01x", 13);
// An HPACK bomb: one 4000-byte field added to the dynamic table, then referenced `refs`
// times (one byte each).
std::string Bomb(size_t refs) {
  std::string b = std::string(
                      "\x40\x01"
                      "a\x7f\xa1\x1e",
                      6) +
                  std::string(4000, 'v');
  b.append(refs, '\xbe');
  return b;
}

uint32_t Be32(std::string_view s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// One raw connection; decodes the peer's header blocks with nghttp2's HPACK decoder.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) { nghttp2_hd_inflate_new(&inflater_); }
  ~RawConn() {
    nghttp2_hd_inflate_del(inflater_);
    if (fd_ >= 0) ::close(fd_);
  }
  static std::unique_ptr<RawConn> Dial(const std::string& path) {
    const int fd = testsupport::DialUnix(path);
    if (fd < 0) return nullptr;
    return std::make_unique<RawConn>(fd);
  }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next frame, or nullopt once the connection ends or `wait` passes.
  std::optional<Frame> Next(std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (in_.size() >= 9) {
        const size_t len = Be32(std::string(1, '\0') + in_.substr(0, 3));
        if (in_.size() >= 9 + len) {
          Frame f{static_cast<unsigned char>(in_[3]), static_cast<unsigned char>(in_[4]),
                  Be32(in_.substr(5, 4)) & 0x7fffffffu, in_.substr(9, len)};
          in_.erase(0, 9 + len);
          return f;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next HEADERS frame's fields (the stream in `stream`); frames between are passed
  // over; a GOAWAY or the end of the connection gives nullopt.
  std::optional<std::vector<std::pair<std::string, std::string>>> NextHeaders(uint32_t* stream) {
    for (;;) {
      auto f = Next();
      if (!f || f->type == kGoaway) return std::nullopt;
      if (f->type != kHeaders) continue;
      *stream = f->stream;
      std::vector<std::pair<std::string, std::string>> out;
      auto* in = reinterpret_cast<const uint8_t*>(f->payload.data());
      size_t left = f->payload.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
        if (n < 0) return std::nullopt;
        in += n;
        left -= static_cast<size_t>(n);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                           std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      }
      nghttp2_hd_inflate_end_headers(inflater_);
      return out;
    }
  }
  // Sends the preface and an empty SETTINGS; returns the server's SETTINGS.
  std::optional<Frame> Handshake() {
    if (!Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + FrameBytes(kSettings, 0, 0, ""))) return std::nullopt;
    for (;;) {
      auto f = Next();
      if (!f || (f->type == kSettings && (f->flags & 1) == 0)) return f;
    }
  }

 private:
  int fd_;
  std::string in_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

std::string StatusOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [k, v] : fields) {
    if (k == ":status") return v;
  }
  return "";
}

class H2Peer : public testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello\n"); });
    server_ = std::make_unique<Server>(reactor_, router_.AsHandler(), ServerOptions{.http1 = false});
    ASSERT_TRUE(server_->ListenUnix(sock_));
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { (void)server_->Shutdown(); }

  TempDir dir_;
  std::string sock_ = (dir_.path() / "s").string();
  Reactor reactor_{2};
  Router router_;
  std::unique_ptr<Server> server_;
};

// The server advertises its header-list bound; a request whose header list decodes past
// it (one 4000-byte dynamic-table entry referenced 20,000 times: 80 MB from 24 KB) is
// answered 431 without reaching the handler, and the connection's HPACK state still
// serves the next request.
TEST_F(H2Peer, HeaderListIsBounded) {
  auto c = RawConn::Dial(sock_);
  ASSERT_TRUE(c);
  auto settings = c->Handshake();
  ASSERT_TRUE(settings);
  std::optional<uint32_t> max_list;
  for (size_t i = 0; i + 6 <= settings->payload.size(); i += 6) {
    if (settings->payload[i] == 0 && settings->payload[i + 1] == 6) max_list = Be32(settings->payload.substr(i + 2));
  }
  EXPECT_EQ(max_list, std::optional<uint32_t>(detail::kMaxHeaderBytes));

  ASSERT_TRUE(c->Send(HeaderFrames(1, kGetHello + Bomb(20000), true)));
  uint32_t stream = 0;
  auto head = c->NextHeaders(&stream);
  ASSERT_TRUE(head);
  EXPECT_EQ(stream, 1u);
  EXPECT_EQ(StatusOf(*head), "431");

  // Just under the bound is served (fields of 4000 + 1 + 32 bytes).
  ASSERT_TRUE(c->Send(HeaderFrames(3, kGetHello + std::string(15, '\xbe'), true)));
  head = c->NextHeaders(&stream);
  ASSERT_TRUE(head);
  EXPECT_EQ(stream, 3u);
  EXPECT_EQ(StatusOf(*head), "200");
}

// A HEADERS frame on a stream id below one already used that was never opened (it was
// closed when the newer one opened) is a connection error PROTOCOL_ERROR; ids in order,
// even with gaps, are served.
TEST_F(H2Peer, HeadersOnAnIdleClosedStreamIsAConnectionError) {
  struct Case {
    std::vector<uint32_t> ids;
    bool protocol_error;  // after the last id
  };
  const Case cases[] = {
      {{5, 3}, true}, {{1, 3, 9, 7}, true}, {{1, 7, 11, 3}, true}, {{1, 3, 5}, false}, {{3, 9, 11}, false},
  };
  for (const auto& tc : cases) {
    std::string trace;
    for (uint32_t id : tc.ids) trace += std::to_string(id) + " ";
    SCOPED_TRACE(trace);
    auto c = RawConn::Dial(sock_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Handshake());
    for (size_t i = 0; i < tc.ids.size(); ++i) {
      ASSERT_TRUE(c->Send(HeaderFrames(tc.ids[i], kGetHello, true)));
      if (i + 1 == tc.ids.size() && tc.protocol_error) break;
      uint32_t stream = 0;
      auto head = c->NextHeaders(&stream);
      ASSERT_TRUE(head);
      EXPECT_EQ(stream, tc.ids[i]);
      EXPECT_EQ(StatusOf(*head), "200");
    }
    if (!tc.protocol_error) continue;
    std::optional<Frame> f;
    while ((f = c->Next()) && f->type != kGoaway) {
    }
    ASSERT_TRUE(f) << "no GOAWAY";
    ASSERT_GE(f->payload.size(), 8u);
    EXPECT_EQ(Be32(f->payload.substr(4)), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  }
}

// The client bounds a response's header list alike: the exchange fails, the caller's
// memory is not spent on it.
TEST(H2PeerClient, ResponseHeaderListIsBounded) {
  TempDir dir;
  const std::string path = (dir.path() / "s").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread peer([lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char preface[24];
    for (size_t got = 0; got < sizeof preface;) {
      ssize_t n = ::recv(fd, preface + got, sizeof preface - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    RawConn c(fd);
    c.Send(FrameBytes(kSettings, 0, 0, ""));
    for (auto f = c.Next(); f; f = c.Next()) {
      if (f->type == kHeaders) {
        // :status 200, then the bomb.
        c.Send(HeaderFrames(f->stream, "\x88" + Bomb(20000), true));
      }
    }
  });
  std::string err = "no error";
  {
    Reactor reactor(1);
    Client client(reactor, {.unix_socket = path, .timeout = 10s});
    auto res = client.Do(Context::Background(), {.url = "http://x/"});
    if (!res) err = res.error().message();
  }
  ::shutdown(lfd, SHUT_RDWR);
  peer.join();
  ::close(lfd);
  EXPECT_THAT(err, HasSubstr("header list larger than"));
}

// Lines of `text` holding `what`.
size_t CountLines(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The whole file behind `fd` (opened while descriptors were still to be had).
std::string Slurp(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Out of file descriptors the accept loop pauses instead of spinning: a run of failures
// logs once when it begins and once when accepting resumes, and the server answers again
// once descriptors are free.
TEST(H2PeerServer, AcceptBacksOffWithoutDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors (UBSan's vptr check probes memory through a
  // pipe), so a process out of them trips those checks.
  GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
  TempDir dir;
  const auto log_path = dir.path() / "log";
  ASSERT_TRUE(log::SetOutputFile(log_path.string()));
  const int log_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  const std::string sock = (dir.path() / "s").string();
  Reactor reactor(2);
  Router router;
  router.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello\n"); });
  Server server(reactor, router.AsHandler(), {});
  ASSERT_TRUE(server.ListenUnix(sock));
  ASSERT_TRUE(server.Start());

  // A child holds 64 connections until its pipe closes; only async-signal-safe calls there.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open_fds = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_fds;
  rlimit low = saved;
  low.rlim_cur = open_fds + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    rlimit high{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &high);
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    char b;
    while (::read(hold[0], &b, 1) < 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(hold[0]);

  // Wait for the first failure, then let a second pass.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (CountLines(Slurp(log_fd), "http: accept:") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  ::close(hold[1]);
  int status;
  ::waitpid(child, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  Client client(reactor, {.unix_socket = sock, .timeout = 10s});
  auto res = client.Do(Context::Background(), {.url = "http://x/hello"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->status(), 200);
  (void)server.Shutdown();
  log::ResetOutput();
  const std::string text = Slurp(log_fd);
  ::close(log_fd);
  EXPECT_THAT(text, HasSubstr("Too many open files"));
  EXPECT_LE(CountLines(text, "http: accept:"), 4u) << text.substr(0, 2000);
  EXPECT_THAT(text, HasSubstr("http: accept: resumed after"));
}

}  // namespace
}  // namespace platform::http
