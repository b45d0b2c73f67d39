// End-to-end: qx starts the sign-in, echo, honeypot and trace servers on their sockets and stops
// them on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace tests::e2e
