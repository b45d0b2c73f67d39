// The real qx serves an ingress host's ATProto client on the sign-in socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testsupport/process.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Wiring, SigninServerAnswersTheATProtoRoutes) {
  TempDir home;
  const auto file = home.path() / "config.hcl";
  // The temporary stream is closed at the end of this statement, so the file is complete before qx
  // reads it.
  std::ofstream(file) << "ssh_port = " << FreePort() << "\n"
                      << "ingress \"app.test\" {\n"
                      << "  backend = \"localhost:9\"\n"
                      << "  atproto_client {\n"
                      << "    name   = \"App\"\n"
                      << "    scopes = [\"atproto\"]\n"
                      << "  }\n"
                      << "}\n";
  // This run imports the configuration into the home directory and ends. The server below is
  // started without -c and has to find the ingress host in what was stored.
  auto imported = RunQx({"--home", home.str(), "-c", file.string(), "-x"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  Child qx({QxBinary(), "--home", home.str()});
  const auto sock = home.path() / "qx" / "run" / "auth.sock";
  ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock, std::chrono::milliseconds(20000)))
      << qx.Stderr() << qx.Stdout();
  // curl appends "|" and the status code to the body. The Host header names the ingress host; the
  // "x" in the URLs is only a placeholder, as the connection goes to the socket.
  const std::string curl = "curl -s -w '|%{http_code}' --unix-socket " + sock.string() + " -H 'Host: app.test' ";

  const std::string md = Capture(curl + "http://x/@/client-metadata.json");
  ASSERT_TRUE(md.ends_with("|200")) << md;
  // Drops the four characters of "|200", which the assertion above has shown to be there.
  const auto doc = nlohmann::json::parse(md.substr(0, md.size() - 4));
  EXPECT_EQ(doc["client_id"], "https://app.test/@/client-metadata.json");
  EXPECT_EQ(doc["client_name"], "App");
  EXPECT_THAT(Capture(curl + "http://x/@/jwks.json"), HasSubstr("\"kty\":\"EC\""));
  EXPECT_THAT(Capture(curl + "http://x/@/signin"), HasSubstr("<title>Sign in</title>"));
  // The answer is a redirect with an empty body, so only the appended status remains.
  EXPECT_EQ(Capture(curl + "http://x/@/signout"), "|303");

  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

}  // namespace
}  // namespace tests::e2e
