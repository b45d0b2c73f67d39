// End-to-end: qx starts the sign-in, echo, honeypot and trace servers on their sockets and stops
// them on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/http/testing/h2peer.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(BuiltinServers, AnswerOnTheirSocketsAndStopOnSigterm) {
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str(), "-l", "debug"});
  const auto run = home.path() / "qx" / "run";
  for (const char* name : {"auth.sock", "echo.sock", "honeypot.sock", "trace.sock"}) {
    for (int i = 0; i < 2000 && !fs::exists(run / name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(run / name)) << name << "\n" << qx.Stderr() << qx.Stdout();
  }
  const std::string curl = "curl -s -w '|%{http_code}' --unix-socket ";
  EXPECT_EQ(Capture(curl + (run / "echo.sock").string() + " http://echo/"), "OK\n|200");
  EXPECT_EQ(Capture(curl + (run / "echo.sock").string() + " --http2-prior-knowledge http://echo/robots.txt"),
            "User-Agent: *\nDisallow: /\n|200");
  const std::string conns = Capture(curl + (run / "trace.sock").string() + " --http2-prior-knowledge http://x/conns");
  EXPECT_TRUE(conns.ends_with("|200")) << conns;
  // No ingress host is stored: every sign-in path is unknown.
  EXPECT_EQ(Capture(curl + (run / "auth.sock").string() + " -H 'Host: shop' http://shop/@corp/signin"),
            "404 page not found\n|404");
  EXPECT_EQ(Capture(curl + (run / "auth.sock").string() + " --http2-prior-knowledge http://shop/nowhere"),
            "404 page not found\n|404");
  EXPECT_EQ(Capture(curl + (run / "honeypot.sock").string() + " -H 'X-Forwarded-For: 10.9.8.7' http://shop/x"),
            "bye\n|404");
  EXPECT_TRUE(qx.WaitForOutput("blocking 10.9.8.7 for calling /x from shop"));

  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  const std::string log = qx.Stdout() + qx.Stderr();
  for (const char* name : {"auth server", "echo server", "honeypot server", "trace server"}) {
    EXPECT_THAT(log, HasSubstr(std::string("Starting ") + name));
    EXPECT_THAT(log, HasSubstr(std::string("Stopping ") + name));
    EXPECT_THAT(log, HasSubstr(std::string("Stopped ") + name));
  }
  EXPECT_THAT(log, HasSubstr("All workers have stopped"));
  for (const char* name : {"auth.sock", "echo.sock", "honeypot.sock", "trace.sock"})
    EXPECT_FALSE(fs::exists(run / name)) << name;
}

// qx with its echo socket up; the socket's path.
std::string StartWithEcho(TempDir& home, Child& qx) {
  const auto sock = home.path() / "qx" / "run" / "echo.sock";
  for (int i = 0; i < 2000 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(sock)) << qx.Stderr() << qx.Stdout();
  return sock.string();
}

// A field of the process's /proc status ("Threads", "VmRSS" in kB).
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A request running when qx gets SIGTERM is answered before qx exits, on either protocol.
TEST(BuiltinServers, SigtermWaitsForRunningRequests) {
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str(), "-l", "debug"});
  const std::string sock = StartWithEcho(home, qx);
  std::vector<std::future<std::string>> answers;
  for (const char* flags : {"--http2-prior-knowledge", "--http1.1"}) {
    answers.push_back(std::async(std::launch::async, [=] {
      return Capture(std::string("curl -s -w '|%{http_code}' ") + flags + " --unix-socket " + sock +
                     " 'http://echo/sleep?t=2500'");
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  for (auto& a : answers) EXPECT_EQ(a.get(), "OK\n|200");
}

// One connection's burst of 600 requests to echo's blocking /sleep: qx runs a bounded
// number (the rest are refused), its threads stay bounded, and echo answers others.
// Then a client that never reads (a window of 0) asks for 300 large Expand replies: it
// holds a bounded number of threads and little memory.
TEST(BuiltinServers, EchoBoundsCarelessPeers) {
  using platform::http::testing::Answered;
  using platform::http::testing::H2Peer;
  using platform::http::testing::Refused;
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str(), "-l", "debug"});
  const std::string sock = StartWithEcho(home, qx);
  const long threads_before = ProcStatus(qx.pid(), "Threads");

  H2Peer burst(sock);
  ASSERT_TRUE(burst.connected());
  for (int i = 0; i < 600; ++i) burst.Get("/sleep?t=3000");
  burst.Send();
  EXPECT_TRUE(burst.Pump([&] { return burst.Count(Refused) >= 500; }, std::chrono::seconds(10)));
  EXPECT_EQ(burst.max_concurrent, 100u);
  EXPECT_LE(ProcStatus(qx.pid(), "Threads") - threads_before, 150);
  H2Peer other(sock);
  other.Get("/");
  EXPECT_TRUE(other.Pump([&] { return other.Count(Answered) == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(other.streams[1].body, "OK\n");
  EXPECT_TRUE(burst.Pump([&] { return burst.Count(Answered) == 100; }, std::chrono::seconds(10)));

  // EchoRequest{text: 20,000 one-letter words}, as one gRPC message: ~440 KB of replies.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i == 0 ? "w" : " w";
  std::string msg = "\x0a";
  for (size_t n = text.size();; n >>= 7) {
    msg.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    if (n <= 0x7f) break;
  }
  msg += text;
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((msg.size() >> (24 - 8 * i)) & 0xff);
  frame += msg;
  const long rss_before = ProcStatus(qx.pid(), "VmRSS");
  const long threads_idle = ProcStatus(qx.pid(), "Threads");
  H2Peer reader_never(sock, 0);
  for (int i = 0; i < 300; ++i) {
    reader_never.Request("POST", "/echo.v1.Echo/Expand", {{"content-type", "application/grpc"}, {"te", "trailers"}},
                         &frame);
  }
  reader_never.Send();
  reader_never.Pump(
      [&] { return reader_never.Count([](const H2Peer::Stream& s) { return s.status != 0 || s.closed; }) == 300; },
      std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the handlers write what they may
  EXPECT_LE(ProcStatus(qx.pid(), "Threads") - threads_idle, 150);
  // 300 replies held at 256 KB each would be 77 MB. (The sanitizers keep freed memory in
  // quarantine, so their RSS says nothing of what is held.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(ProcStatus(qx.pid(), "VmRSS") - rss_before, 40 * 1024);
#else
  (void)rss_before;
#endif
  EXPECT_FALSE(reader_never.eof);

  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

}  // namespace
}  // namespace tests::e2e
