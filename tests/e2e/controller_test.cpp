// End-to-end: qx imports a configuration with calling APIs and serves it to a grpcio peer
// that plays Envoy on the control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/envoy/xds/peer/peer.h"
#include "platform/testsupport/process.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kCallingHcl = R"(calling "github" {
  target = "api.github.com"
  apply_header "Authorization" {
    value = "Bearer x"
  }
}

calling "local" {
  target = "localhost:8080"
  port   = 18080
  require_jwt {
    jwks_url = "https://keys.example.com/jwks.json"
  }
}
)";

// The configuration reaches the streams with version 1; an acknowledgement gets nothing
// more; a rejection is logged and not answered again; a reconnecting peer gets the newest
// set at once; QX stops cleanly with the streams open.
TEST(Controller, ServesTheImportedCallingApis) {
  TempDir home;
  const auto hcl = home.path() / "calling.hcl";
  std::ofstream(hcl) << kCallingHcl;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str(), "-c", hcl.string(), "-l", "debug"});
  const auto socket = home.path() / "qx" / "run" / "control.sock";
  ASSERT_TRUE(platform::testsupport::WaitUntilListening(socket, std::chrono::milliseconds(20000)))
      << qx.Stderr() << qx.Stdout();

  const std::string cds =
      "resp cds 1 type.googleapis.com/envoy.config.cluster.v3.Cluster qx "
      ".builtin:controller,.calling:github,calling:github,.calling:local,calling:local,"
      "auth:jwks:keys-example-com";
  const std::string lds =
      "resp lds 1 type.googleapis.com/envoy.config.listener.v3.Listener qx "
      "retrier:github,calling:github,retrier:local,calling:local";
  {
    qx::envoy::xds::peer::Peer peer(socket.string());
    ASSERT_EQ(peer.Do("open cds"), "ok");
    ASSERT_EQ(peer.Do("open lds"), "ok");
    ASSERT_EQ(peer.Do("send cds \"\""), "ok");
    EXPECT_EQ(peer.Do("recv cds"), cds);
    ASSERT_EQ(peer.Do("send lds \"\""), "ok");
    EXPECT_EQ(peer.Do("recv lds"), lds);
    ASSERT_EQ(peer.Do("send cds 1"), "ok");
    ASSERT_EQ(peer.Do("send lds 1 nack"), "ok");
    EXPECT_EQ(peer.Do("recv cds 0.5"), "timeout cds");
    EXPECT_EQ(peer.Do("recv lds 0.1"), "timeout lds");
    EXPECT_TRUE(qx.WaitForOutput("rejected by the test"));

    ASSERT_EQ(peer.Do("reconnect"), "ok");
    ASSERT_EQ(peer.Do("open cds"), "ok");
    ASSERT_EQ(peer.Do("open lds"), "ok");
    ASSERT_EQ(peer.Do("send cds \"\""), "ok");
    EXPECT_EQ(peer.Do("recv cds"), cds);
    ASSERT_EQ(peer.Do("send lds \"\""), "ok");
    EXPECT_EQ(peer.Do("recv lds"), lds);
    ASSERT_EQ(peer.Do("send cds 1"), "ok");

    qx.Signal(SIGTERM);  // with both streams open
    EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  }
  EXPECT_THAT(qx.Stdout() + qx.Stderr(), HasSubstr("xds discover clusters (v=)"));
}

}  // namespace
}  // namespace tests::e2e
