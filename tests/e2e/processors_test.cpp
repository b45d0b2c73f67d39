// End-to-end: qx runs the Envoy stand-in (on PATH as "envoy"); curl sends one request to
// a serving API and requests to the ingress listener, which reach QX's serving and
// ingress processors over the external-processing stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace qx::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Status line, headers and body of one curl request ("-i"), in lower case (the stand-in
// writes header names in canonical case).
std::string Curl(const std::string& args) {
  std::string out = Capture("curl -s -i --max-time 10 " + args + " 2>&1");
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Repeats a request until its answer holds `want` (the stand-in applies listeners as
// they are discovered).
std::string CurlUntil(const std::string& args, const std::string& want) {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out = Curl(args);
    if (out.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

TEST(Processors, ServingKeyAndIngressBlockThroughTheStandin) {
  TempDir home;
  const int serving_port = FreePort();
  const int http_port = FreePort();
  const auto hcl = home.path() / "processors.hcl";
  // The user list holds alice with the htpasswd SHA hash of the key "k1".
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port
                     << "\nhttps_port = " << FreePort() << "\n\n"
                     << "serving \"api\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n"
                     << "  require_apikey {\n    users = \"alice:{SHA}oqsZWcHDv6KVsPyQGZN4Jy23a0U=\"\n  }\n}\n\n"
                     << "ingress \"site.test\" {\n  backend = \"internal:echo\"\n}\n";
  fs::create_directories(home.path() / "bin");
  fs::create_symlink(STANDIN_BINARY, home.path() / "bin" / "envoy");
  Child qx({QxBinary(), "--home", home.str(), "-c", hcl.string(), "-l", "debug"},
           {{"PATH", (home.path() / "bin").string() + ":" + std::getenv("PATH")}});

  // Serving: the key's user reaches the backend in "user-name"; without a key, 401.
  const std::string api = "http://127.0.0.1:" + std::to_string(serving_port);
  const std::string admitted = CurlUntil("-H 'api-key: k1' -H 'user-name: forged' " + api + "/headers", "alice");
  EXPECT_THAT(admitted, HasSubstr("200")) << admitted << qx.Stderr();
  EXPECT_THAT(admitted, HasSubstr("proxy-version"));
  EXPECT_THAT(admitted, testing::Not(HasSubstr("forged")));
  EXPECT_THAT(Curl(api + "/headers"), HasSubstr("401"));

  // Ingress: a served host goes through with proxy-host; an unknown host gets 404 and its
  // caller (127.0.0.1) is blocked, after which the listener denies it.
  const std::string ingress = "http://127.0.0.1:" + std::to_string(http_port);
  const std::string served = CurlUntil("-H 'Host: site.test' " + ingress + "/headers", "proxy-host");
  EXPECT_THAT(served, HasSubstr("proxy-host: site.test")) << served << qx.Stderr();
  const std::string unknown = Curl("-H 'Host: unknown.test' " + ingress + "/x");
  EXPECT_THAT(unknown, HasSubstr("404"));
  EXPECT_THAT(unknown, HasSubstr("not found"));
  EXPECT_TRUE(qx.WaitForOutput("blocking 127.0.0.1 for calling /x from unknown.test")) << qx.Stderr();
  const std::string denied = CurlUntil("-H 'Host: site.test' " + ingress + "/headers", "nope.");
  EXPECT_THAT(denied, HasSubstr("403")) << denied;

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

}  // namespace
}  // namespace qx::e2e
