// End-to-end: qx runs the Envoy stand-in (on PATH as "envoy"), which takes the clusters
// and listeners of an imported calling configuration from QX's controller and answers
// its admin queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The stand-in starts, applies the calling APIs' clusters and listeners and answers
// "/ready" with LIVE on the admin socket. The listener that needs JWT checks, which the
// stand-in lacks, is rejected by name and the others serve.
TEST(Standin, AppliesTheImportedCallingApis) {
  TempDir home;
  const int port = FreePort();
  const auto hcl = home.path() / "calling.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\n\n"
                     << "calling \"github\" {\n  target = \"api.github.com\"\n}\n\n"
                     << "calling \"local\" {\n  target = \"localhost:8080\"\n  port   = " << port << "\n}\n\n"
                     << "calling \"signed\" {\n  target = \"localhost:8081\"\n  require_jwt {\n"
                     << "    jwks_url = \"https://keys.example.com/jwks.json\"\n  }\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  std::string listeners;
  for (int i = 0; i < 400; ++i) {
    listeners = EnvoyAdmin(home, "/listeners?format=json");
    if (listeners.find("calling:local") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const char* name : {"retrier:github", "calling:github", "retrier:local", "calling:local"}) {
    EXPECT_THAT(listeners, HasSubstr(std::string("\"") + name + "\"")) << qx.Stderr() << qx.Stdout();
  }
  EXPECT_THAT(listeners, HasSubstr(std::to_string(port)));
  EXPECT_EQ(EnvoyAdmin(home, "/ready"), "LIVE\n");
  const std::string clusters = EnvoyAdmin(home, "/clusters?format=json");
  for (const char* name :
       {".builtin:controller", ".calling:github", "calling:github", ".calling:local", "calling:local"}) {
    EXPECT_THAT(clusters, HasSubstr(std::string("\"") + name + "\""));
  }
  // The cluster set was acknowledged with its version; the listener set was rejected (the
  // JWT listener), so it keeps the empty version while its other listeners serve.
  const std::string dump = EnvoyAdmin(home, "/config_dump");
  EXPECT_TRUE(dump.find("\"@type\": \"type.googleapis.com/envoy.admin.v3.ClustersConfigDump\",\n      "
                        "\"version_info\": \"1\"") != std::string::npos);
  EXPECT_TRUE(qx.WaitForOutput("envoy.filters.http.jwt_authn")) << qx.Stderr();
  EXPECT_THAT(listeners, testing::Not(HasSubstr("\"calling:signed\"")));
  EXPECT_THAT(listeners, HasSubstr("\"retrier:signed\""));

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

}  // namespace
}  // namespace tests::e2e
