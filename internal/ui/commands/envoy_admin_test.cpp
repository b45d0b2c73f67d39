/*
 * Runs the Envoy commands against an in-process HTTP server that listens on the same Unix socket
 * name the commands use. The fixture points the base directories at a temporary root, and a test
 * that wants a live Envoy calls Serve with the readiness and server-info answers it needs; the
 * other routes are fixed. A test that skips Serve sees a stopped Envoy. Commands are run in place
 * by calling the returned closure, and their messages are inspected by type.
 */
#include "internal/ui/commands/envoy_admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testsupport/tempdir.h"

namespace qx::ui::commands {
namespace {

namespace fs = std::filesystem;
using platform::tui::As;

// An admin socket that answers like Envoy does.
class EnvoyAdminTest : public ::testing::Test {
 protected:
  // Has to come before Serve, which asks base for the socket name.
  void SetUp() override { ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value()); }
  void TearDown() override {
    // The server stops before the base state it was set up from is reset. It is null in tests that
    // never called Serve.
    if (server_) (void)server_->Shutdown();
    server_.reset();
    base::ResetForTest();
  }
  // Routes are registered before the server is created from the router. The string and status
  // arguments are captured by value, because the handlers outlive this call.
  void Serve(std::string ready_body, int ready_status, std::string server_info) {
    router_.Handle("/ready", [=](platform::http::Request&, platform::http::ResponseWriter& w) {
      w.WriteHeader(ready_status);
      (void)w.Write(ready_body);
    });
    router_.Handle("/server_info",
                   [=](platform::http::Request&, platform::http::ResponseWriter& w) { (void)w.Write(server_info); });
    router_.Handle("/stats", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"stats":[{"name":"server.uptime","value":12.9},{"name":"text","value":"x"}]})");
    });
    // The names come unsorted, b, a, c, so that a test can see the sorting, and "a" listens on a
    // pipe and thus has no port.
    router_.Handle("/listeners", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"listener_statuses":[
        {"name":"b","local_address":{"socket_address":{"address":"127.0.0.1","port_value":8080}}},
        {"name":"a","local_address":{"pipe":{"path":"/tmp/x.sock"}}},
        {"name":"c","local_address":{"socket_address":{"address":"0.0.0.0","port_value":443}}}]})");
    });
    // The extra unknown_field makes this answer fail to decode on purpose.
    router_.Handle("/clusters", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"cluster_statuses":[{"name":"z"},{"name":"m"}],"unknown_field":1})");
    });
    router_.Handle("/quitquitquit", [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
      // Counts POST requests alone, so a GET would not pass for a restart.
      if (r.method == "POST") quits_++;
      (void)w.Write("OK\n");
    });
    server_ = std::make_unique<platform::http::Server>(platform::http::Reactor::Default(), router_.AsHandler());
    ASSERT_TRUE(server_->ListenUnix(base::EnvoyAdminSocketName()).has_value());
    ASSERT_TRUE(server_->Start().has_value());
  }

  platform::testsupport::TempDir root_;
  platform::http::Router router_;
  // Declared after the router, so it is destroyed first, even if TearDown did not run.
  std::unique_ptr<platform::http::Server> server_;
  // Atomic because the handler writes it while serving and the test body reads it.
  std::atomic<int> quits_{0};
};

// Walks through the commands with a ready Envoy, ending with the restart, since that is the one
// that changes state.
TEST_F(EnvoyAdminTest, ReadyEnvoyAnswersItsStateAndFacts) {
  // The blanks around LIVE check the trimming; major 1, minor 31 and patch 2 must come out as
  // "v1.31.2".
  Serve(" LIVE\n", 200,
        R"({"node":{"user_agent_build_version":{"version":{"major_number":1,"minor_number":31,"patch":2}}}})");
  const auto ctx = platform::Context::Background();
  auto status = GetEnvoyStatus(ctx)();
  ASSERT_NE(As<StatusMsg>(status), nullptr);
  EXPECT_EQ(As<StatusMsg>(status)->Message, "LIVE");
  EXPECT_EQ(As<StatusMsg>(status)->Code, 200);

  auto info = GetEnvoyServerInfo(ctx)();
  ASSERT_NE(As<ServerInfoMsg>(info), nullptr);
  EXPECT_EQ(As<ServerInfoMsg>(info)->ServerInfo.Node.UserAgentBuildVersion.Version.String(), "v1.31.2");
  EXPECT_EQ(As<ServerInfoMsg>(info)->ServerInfo.Program(), "Envoy v1.31.2");  // no "standin" metadata

  auto stats = GetEnvoyStatistics(ctx)();
  ASSERT_NE(As<StatisticsMsg>(stats), nullptr);
  const auto& s = As<StatisticsMsg>(stats)->Stats;
  // 12.9 is cut to 12, not rounded to 13. A value that is no number gives -1, and an absent one
  // gives 0.
  EXPECT_EQ(s.IntValue("server.uptime"), 12);
  EXPECT_EQ(s.IntValue("text"), -1);
  EXPECT_EQ(s.IntValue("missing"), 0);

  auto listeners = GetEnvoyListeners(ctx)();
  auto* l = As<ListenersPtr>(listeners);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ((*l)->listener_statuses_size(), 3);
  // Sorting turns b, a, c into a, b, c.
  EXPECT_EQ((*l)->listener_statuses(0).name(), "a");
  EXPECT_EQ((*l)->listener_statuses(2).name(), "c");

  // Envoy answers /ready, so the unconfirmed restart returns a question that carries
  // RestartEnvoyMsg and posts nothing; the confirmed one posts exactly once.
  auto restart = RestartEnvoy(false)();
  ASSERT_NE(As<RequestConfirmationMsg>(restart), nullptr);
  EXPECT_NE(As<RestartEnvoyMsg>(As<RequestConfirmationMsg>(restart)->Confirmation), nullptr);
  EXPECT_EQ(quits_.load(), 0);
  EXPECT_NE(As<events::ReloadMsg>(RestartEnvoy(true)()), nullptr);
  EXPECT_EQ(quits_.load(), 1);
}

// A 503 that Envoy itself sends keeps its own state word, unlike the 503 made up for an
// unreachable Envoy. A node without a version reads as v0.0.0.
TEST_F(EnvoyAdminTest, InitialisingEnvoyAndOddAnswers) {
  Serve("PRE_INITIALIZING", 503, R"({"node":{}})");
  const auto ctx = platform::Context::Background();
  auto status = GetEnvoyStatus(ctx)();
  EXPECT_EQ(As<StatusMsg>(status)->Message, "PRE_INITIALIZING");
  EXPECT_EQ(As<StatusMsg>(status)->Code, 503);
  auto info = GetEnvoyServerInfo(ctx)();
  EXPECT_EQ(As<ServerInfoMsg>(info)->ServerInfo.Node.UserAgentBuildVersion.Version.String(), "v0.0.0");
  // An unknown field fails the strict decoding five times: no message.
  EXPECT_FALSE(GetEnvoyClusters(ctx)().has_value());
}

TEST_F(EnvoyAdminTest, StoppedEnvoyAndCancelledContexts) {
  const auto ctx = platform::Context::Background();
  auto status = GetEnvoyStatus(ctx)();
  ASSERT_NE(As<StatusMsg>(status), nullptr);
  EXPECT_EQ(As<StatusMsg>(status)->Code, 503);
  // Searches for the word instead of comparing, since the styling may add to the text around it.
  EXPECT_NE(As<StatusMsg>(status)->Message.find("UNAVAILABLE"), std::string::npos);
  // Nothing answers here, so the statistics command ends with no message and no error.
  EXPECT_FALSE(GetEnvoyStatistics(ctx)().has_value());

  auto cancelled = platform::Context::WithCancel(ctx);
  cancelled.cancel();
  // Cancellation comes back as an error message, whereas a query that ran out of attempts gives an
  // empty one.
  auto listeners = GetEnvoyListeners(cancelled.ctx)();
  ASSERT_NE(As<platform::Error>(listeners), nullptr);
  EXPECT_TRUE(As<platform::Error>(listeners)->Is(platform::ErrorKind::kCancelled));
  EXPECT_FALSE(CheckPortStatus(cancelled.ctx)().has_value());  // stops at its first pass
}

}  // namespace
}  // namespace qx::ui::commands
