/*
 * Tests the proxy status screen against a local HTTP server that listens on the admin socket and
 * gives fixed answers. The fixture sets up the base directories and a window of 120 by 40; a test
 * that needs answers calls Serve first and then PushProxy. Screen commands are mostly dropped
 * instead of run, because the screen's heartbeat arms itself again and would keep a driven test
 * going without end. The fixture therefore fetches the admin answers itself and hands them to the
 * window. Checks read the rendered text with its ANSI codes removed, or the title of the top
 * screen.
 */
#include "internal/ui/screens/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/envoy_admin.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/traffic_body.h"
#include "internal/ui/screens/window.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testsupport/tempdir.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace fs = std::filesystem;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;

// Runs cmd and hands its messages to the window as a program would.
void Drive(Window& w, const tui::Cmd& cmd) {
  // An empty command or an empty message ends the recursion.
  if (!cmd) return;
  tui::Msg m = cmd();
  if (!m.has_value()) return;
  if (const auto* s = tui::As<tui::SequenceMsg>(m)) {
    // Sequences and batches are both run one command after another on the test's thread, each
    // followed to its end before the next starts.
    for (const auto& c : s->cmds) Drive(w, c);
    return;
  }
  if (const auto* b = tui::As<tui::BatchMsg>(m)) {
    for (const auto& c : b->cmds) Drive(w, c);
    return;
  }
  // The window may answer with a further command, which is driven in turn.
  Drive(w, w.Update(m));
}
void Send(Window& w, tui::Msg m) {
  // Wraps the message in a command, so that whatever the window answers is driven as well.
  Drive(w, [m] { return m; });
}
// Keys without running their commands (uncovering the screen starts its heartbeat).
void Key(Window& w, std::string key) { (void)w.Update(tui::KeyMsg{key, {}, false}); }

// A window over an admin socket that answers like Envoy does.
class ProxyScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the admin address and the socket name that the tests use are taken from
    // base.
    ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value());
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 40});
  }
  void TearDown() override {
    // The window goes before the server and the base state that its screens use. Tests that never
    // call Serve, or that stop the server themselves, have no server here.
    window_.reset();
    events::SetRunningInteractively(false);
    if (server_) (void)server_->Shutdown();
    server_.reset();
    base::ResetForTest();
  }
  void Serve() {
    router_.Handle("/ready",
                   [](platform::http::Request&, platform::http::ResponseWriter& w) { (void)w.Write("LIVE\n"); });
    router_.Handle("/server_info", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"state":"LIVE","command_line_options":{"b":1,"a":2}})");
    });
    // This value is what appears as "Up 42s" in the status line.
    router_.Handle("/stats", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"stats":[{"name":"server.uptime","value":42}]})");
    });
    // One listener with a port, one internal by its leading dot and one on a pipe, which shows "@"
    // in place of a port.
    router_.Handle("/listeners", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"listener_statuses":[
        {"name":"calling-api","local_address":{"socket_address":{"address":"127.0.0.1","port_value":8080}}},
        {"name":".admin","local_address":{"socket_address":{"address":"127.0.0.1","port_value":9901}}},
        {"name":"piped","local_address":{"pipe":{"path":"/tmp/x.sock"}}}]})");
    });
    // Internal and visible names alternate, so row and index differ: beta is visible row 1 but
    // entry 3. Its DEGRADED state is neither healthy nor unhealthy.
    router_.Handle("/clusters", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      (void)w.Write(R"({"cluster_statuses":[
        {"name":".builtin-a"},
        {"name":"alpha","host_statuses":[{"health_status":{"eds_health_status":"HEALTHY"}}]},
        {"name":".builtin-b"},
        {"name":"beta","host_statuses":[{"health_status":{"eds_health_status":"DEGRADED"}}]}]})");
    });
    server_ = std::make_unique<platform::http::Server>(platform::http::Reactor::Default(), router_.AsHandler());
    // The socket is opened on the path that the admin client connects to, before the server
    // starts.
    ASSERT_TRUE(server_->ListenUnix(base::EnvoyAdminSocketName()).has_value());
    ASSERT_TRUE(server_->Start().has_value());
  }
  // Pushes the proxy screen without its heartbeat, then delivers the admin answers.
  void PushProxy() {
    (void)window_->Push(NewProxyScreen(*window_));
    Answers();
  }
  // Runs each query directly and gives its message to the window, dropping the command that comes
  // back. The executable path is not fetched, as no test looks at it.
  void Answers() {
    const auto ctx = platform::Context::Background();
    for (const auto& c : {commands::GetEnvoyStatus(ctx), commands::GetEnvoyStatistics(ctx),
                          commands::GetEnvoyListeners(ctx), commands::GetEnvoyClusters(ctx)}) {
      (void)window_->Update(c());
    }
  }
  void Toggle() {
    (void)window_->Update(tui::KeyMsg{".", {}, false});
    // The key's own reload is dropped with its command, so the answers are delivered again; the
    // rows are rebuilt from them with the new setting.
    Answers();
  }
  std::string Plain() { return tui::StripAnsi(window_->View()); }

  platform::testsupport::TempDir root_;
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::unique_ptr<Window> window_;
};

TEST_F(ProxyScreenTest, BeforeAnswersTheTablesAreEmptyAndCarryRevisions) {
  (void)window_->Push(NewProxyScreen(*window_));
  EXPECT_EQ(window_->Top()->Title(), "Proxy Status");
  const std::string view = Plain();
  EXPECT_THAT(view, HasSubstr("Up 0s"));
  // No listener or cluster set has been served in this test, so both revisions are 0.
  EXPECT_THAT(view, HasSubstr("Listeners (rev. 0)"));
  EXPECT_THAT(view, HasSubstr("Clusters (rev. 0)"));
  EXPECT_THAT(view, HasSubstr(base::AdminAddress()));
  // No listener answer has arrived, so Enter returns an empty command and the title stays the
  // same.
  Key(*window_, "enter");  // nothing to open
  EXPECT_EQ(window_->Top()->Title(), "Proxy Status");
}

// Ports and pipes, hidden internal entries, "." toggling them, and "enter" on the second
// visible cluster opening the second non-internal cluster.
TEST_F(ProxyScreenTest, RowsInternalsAndEnter) {
  Serve();
  PushProxy();
  std::string view = Plain();
  EXPECT_THAT(view, HasSubstr("Up 42s"));
  EXPECT_THAT(view, HasSubstr("LIVE"));
  EXPECT_THAT(view, HasSubstr("calling-api"));
  EXPECT_THAT(view, HasSubstr("8080"));
  EXPECT_THAT(view, HasSubstr("piped"));
  EXPECT_THAT(view, HasSubstr("@"));
  EXPECT_THAT(view, HasSubstr("alpha"));
  EXPECT_THAT(view, HasSubstr("beta"));
  EXPECT_THAT(view, Not(HasSubstr(".builtin-a")));
  EXPECT_THAT(view, Not(HasSubstr(".admin")));

  // Shows the internal entries; the second toggle below hides them again, which the later row
  // numbers depend on.
  Toggle();
  view = Plain();
  EXPECT_THAT(view, HasSubstr(".builtin-a"));
  EXPECT_THAT(view, HasSubstr(".admin"));
  EXPECT_THAT(view, HasSubstr("9901"));
  Toggle();
  EXPECT_THAT(Plain(), Not(HasSubstr(".builtin-b")));

  Key(*window_, "tab");  // the clusters table
  // Moves to visible row 1, beta. Taken as a plain index, 1 would be alpha.
  Key(*window_, "down");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Cluster Status");
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top()->Title(), "Proxy Status");
  Key(*window_, "shift+tab");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Listener Status");
  // The status JSON starts with its brace and indents by two spaces.
  (void)window_->Update(events::ReloadMsg{});  // the viewer's start-up
  const auto lines = tui::SplitLines(Plain());
  const auto name = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("\"name\"") != std::string::npos; });
  ASSERT_NE(name, lines.end()) << Plain();
  // std::prev(name) below needs a line before this one.
  ASSERT_NE(name, lines.begin());
  EXPECT_TRUE(name->starts_with("  \"name\": ")) << *name;
  EXPECT_TRUE(std::prev(name)->starts_with("{")) << *std::prev(name);
}

// The page content has its keys sorted: the server sends "b" before "a" and "state" first. In the
// number check, 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
// 9007199254740992.
TEST_F(ProxyScreenTest, EnvoyJSONReindentsOrFails) {
  Serve();
  tui::Msg m = EnvoyJSON("server_info", "Envoy Server Details")();
  const auto* page = tui::As<DisplayJsonMsg>(m);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Title, "Envoy Server Details");
  EXPECT_EQ(page->Content,
            "{\n  \"command_line_options\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"state\": \"LIVE\"\n}");
  // Text that is not JSON comes back unchanged.
  EXPECT_EQ(nicelyIndentJSON("plain text"), "plain text");
  // The same re-encoding as stored JSON bodies: markup characters escaped, numbers as doubles.
  EXPECT_EQ(nicelyIndentJSON(R"({"v":"<a&b>","n":9007199254740993})"),
            "{\n  \"n\": 9007199254740992,\n  \"v\": \"\\u003ca\\u0026b\\u003e\"\n}");

  (void)server_->Shutdown();
  // Dropping the server also makes TearDown skip its own shutdown.
  server_.reset();
  // With no server on the socket the request fails and yields the error itself. Assigning m also
  // ends the use of page, which points into the old message.
  m = EnvoyJSON("server_info", "Envoy Server Details")();
  EXPECT_NE(tui::As<platform::Error>(m), nullptr);
}

}  // namespace
}  // namespace qx::ui::screens
