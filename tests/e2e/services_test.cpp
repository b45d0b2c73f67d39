// End-to-end: a grpcio client calls the authorization, rate-limit and access-log services
// on the control socket of a running qx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/testsupport/process.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixed answers for each service; the access-log stream keeps the first identifier's log
// name for later messages, logs other entries as errors, and answers an empty stream.
// A check logs the request without the values of credential headers.
TEST(Services, AnswerOnTheControlSocket) {
  TempDir home;
  Child qx({QxBinary(), "--home", home.str(), "-l", "debug"});
  const auto socket = home.path() / "qx" / "run" / "control.sock";
  ASSERT_TRUE(platform::testsupport::WaitUntilListening(socket, std::chrono::milliseconds(20000)))
      << qx.Stderr() << qx.Stdout();

  Child client({"/usr/bin/python3", QX_E2E_TESTDATA "/services_client.py", socket.string()},
               {{"PYTHONPATH", QX_PEER_PY_DIR}});
  ASSERT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Stderr();
  EXPECT_EQ(client.Stdout(),
            "check 0 OK True 0\n"
            "check 0 OK True 0\n"
            "ratelimit OVER_LIMIT b'not today'\n"
            "ratelimit OK b''\n"
            "ratelimit OK b''\n"
            "ratelimit OK b''\n"
            "accesslog OK 0\n"
            "accesslog-empty OK 0\n");

  EXPECT_TRUE(qx.WaitForOutput("LOG[0] ingress-log PUT /third"));
  const std::string out = qx.Stdout() + qx.Stderr();
  EXPECT_THAT(out, HasSubstr("ext_authz: check called with {}"));
  EXPECT_THAT(out, HasSubstr("plain-value"));  // credential header values are never logged
  EXPECT_THAT(out, HasSubstr("[redacted]"));
  EXPECT_THAT(out, Not(HasSubstr("secret-token")));
  EXPECT_THAT(out, Not(HasSubstr("secret-cookie")));
  EXPECT_THAT(out, HasSubstr("/envoy.service.ratelimit.v3.RateLimitService/ShouldRateLimit domain: \"qx\""));
  EXPECT_THAT(out, HasSubstr("match"));
  EXPECT_THAT(out, HasSubstr("LOG[0] ingress-log GET /first"));
  EXPECT_THAT(out, HasSubstr("LOG[1] ingress-log POST /second"));
  EXPECT_THAT(out, HasSubstr("unexpected log log_entry {"));

  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// Calls spaced past the servers' idle time-out all succeed on one channel (the idle close
// waits for the peer), and a stream opened after the idle GOAWAY was sent is refused with
// REFUSED_STREAM (code 7), which clients retry, rather than lost with the socket.
TEST(Services, IdleCloseRefusesRacingStreams) {
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str()});
  const auto run = home.path() / "qx" / "run";
  for (int i = 0; i < 2000 && !(fs::exists(run / "control.sock") && fs::exists(run / "echo.sock")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(run / "control.sock") && fs::exists(run / "echo.sock")) << qx.Stderr() << qx.Stdout();

  Child client({"/usr/bin/python3", QX_E2E_TESTDATA "/spaced_client.py", (run / "control.sock").string(),
                (run / "echo.sock").string()},
               {{"PYTHONPATH", QX_PEER_PY_DIR}});
  ASSERT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Stderr();
  EXPECT_EQ(client.Stdout(),
            "control 20 []\n"
            "echo 20 []\n"
            "goaway (0, 0)\n"
            "race rst_stream 7\n");

  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

}  // namespace
}  // namespace tests::e2e
