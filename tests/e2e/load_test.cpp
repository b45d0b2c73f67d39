// End-to-end under load: qx runs the Envoy stand-in (on PATH as "envoy"), which holds one
// processing stream on QX's controller for every request it proxies. Requests that add up
// past the controller cluster's limits, requests that meet the controller's idle close, and
// concurrent resends of the calling retrier must all be answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;

// 1,100 slow requests at once through two serving listeners (550 each, as HTTP/2 streams
// on two connections per listener, so that neither backend cluster nor the downstream
// connection count is what is tested): every one holds a processing stream on the
// controller cluster while the backend takes 4 s, and every one is answered 200.
TEST(Load, ConcurrentSlowRequestsAreAllAnswered) {
#ifdef __SANITIZE_ADDRESS__
  // Under the sanitizers the 1,100 requests can outlast the route's 15 s time-out.
  GTEST_SKIP() << "needs the speed of a build without sanitizers";
#endif
  TempDir home;
  const int backend_a = FreePort(), backend_b = FreePort();
  const int port_a = FreePort(), port_b = FreePort();
  Child backend({"/usr/bin/python3", QX_E2E_TESTDATA "/slow_backend.py", "4", std::to_string(backend_a),
                 std::to_string(backend_b)});
  ASSERT_TRUE(backend.WaitForOutput("ready")) << backend.Stderr();
  const auto hcl = home.path() / "load.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"a\" {\n  backend = \"127.0.0.1:" << backend_a << "\"\n  port    = " << port_a
                     << "\n}\n\n"
                     << "serving \"b\" {\n  backend = \"127.0.0.1:" << backend_b << "\"\n  port    = " << port_b
                     << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string()});
  for (int port : {port_a, port_b}) {
    const std::string out = CurlUntil("http://127.0.0.1:" + std::to_string(port) + "/warm", "slow");
    ASSERT_THAT(out, HasSubstr("200")) << out << qx.Stderr();
  }

  const std::string dir = home.str();
  const std::string h2load = "h2load -n 550 -c 2 -m 275 -T 60 -N 60 http://127.0.0.1:";
  Capture(h2load + std::to_string(port_a) + "/ > " + dir + "/a.txt 2>&1 & " + h2load + std::to_string(port_b) + "/ > " +
          dir + "/b.txt 2>&1 & wait");
  for (const char* f : {"/a.txt", "/b.txt"}) {
    const std::string out = ReadFile(dir + f);
    EXPECT_THAT(out, HasSubstr("550 total, 550 started, 550 done, 550 succeeded")) << out << qx.Stderr();
    EXPECT_THAT(out, HasSubstr("status codes: 550 2xx, 0 3xx, 0 4xx, 0 5xx")) << out;
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  backend.Signal(SIGTERM);
}

// Requests through a calling API, one at a time, each 150 to 250 ms after the last answer
// (half of them within 2 ms of the controller's 200 ms idle close): none fails.
TEST(Load, SpacedRequestsMeetNoIdleClose) {
  TempDir home;
  const int backend_port = FreePort(), calling_port = FreePort();
  Child backend({"/usr/bin/python3", QX_E2E_TESTDATA "/slow_backend.py", "0", std::to_string(backend_port)});
  ASSERT_TRUE(backend.WaitForOutput("ready")) << backend.Stderr();
  const auto hcl = home.path() / "spaced.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "calling \"api\" {\n  target = \"127.0.0.1:" << backend_port
                     << "\"\n  port   = " << calling_port << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string()});
  const std::string out = CurlUntil("http://127.0.0.1:" + std::to_string(calling_port) + "/warm", "slow");
  ASSERT_THAT(out, HasSubstr("200")) << out << qx.Stderr();

  Child client({"/usr/bin/python3", QX_E2E_TESTDATA "/spaced_requests.py", std::to_string(calling_port), "500"});
  ASSERT_EQ(client.Wait(std::chrono::seconds(150)), 0) << client.Stderr();
  EXPECT_THAT(client.Stdout(), HasSubstr("answers 500 failures []")) << client.Stdout() << qx.Stderr();

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  backend.Signal(SIGTERM);
}

// Twenty requests at once through a calling API whose target answers each request's first
// attempt 409: the retrier resends every one, not only as many as Envoy's default of three
// retries in flight per cluster allows, and all are answered 200.
TEST(Load, ConcurrentConflictsAreAllResent) {
  TempDir home;
  const int backend_port = FreePort(), calling_port = FreePort();
  Child backend({"/usr/bin/python3", QX_E2E_TESTDATA "/slow_backend.py", "--conflict-first", "0.3",
                 std::to_string(backend_port)});
  ASSERT_TRUE(backend.WaitForOutput("ready")) << backend.Stderr();
  const auto hcl = home.path() / "conflicts.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "calling \"api\" {\n  target = \"127.0.0.1:" << backend_port
                     << "\"\n  port   = " << calling_port << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string()});
  const std::string url = "http://127.0.0.1:" + std::to_string(calling_port) + "/";
  const std::string warm = CurlUntil(url + "warm", "ok");
  ASSERT_THAT(warm, HasSubstr("200")) << warm << qx.Stderr();

  std::string cmd;
  for (int i = 0; i < 20; ++i) {
    cmd += "curl -s -o /dev/null -w '%{http_code}\\n' -H 'X-Request-Key: k" + std::to_string(i) + "' " + url + "x & ";
  }
  const std::string codes = Capture(cmd + "wait");
  std::string all_ok;
  for (int i = 0; i < 20; ++i) all_ok += "200\n";
  EXPECT_EQ(codes, all_ok) << qx.Stderr();

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  backend.Signal(SIGTERM);
}

}  // namespace
}  // namespace tests::e2e
