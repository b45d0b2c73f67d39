#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/core/core.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/system/process/process.h"
#include "internal/ui/commands/apis.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/program/program.h"
#include "internal/ui/screens/clipboard.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;
using tui::Cmd;
using tui::Msg;

// Runs cmd and hands its messages to the window as a program would (heartbeats dropped).
void Drive(Window& w, const Cmd& cmd) {
  if (!cmd) return;
  Msg m = cmd();
  if (!m.has_value() || tui::As<commands::HeartbeatMsg>(m)) return;
  if (const auto* s = tui::As<tui::SequenceMsg>(m)) {
    for (const auto& c : s->cmds) Drive(w, c);
    return;
  }
  if (const auto* b = tui::As<tui::BatchMsg>(m)) {
    for (const auto& c : b->cmds) Drive(w, c);
    return;
  }
  Drive(w, w.Update(m));
}
void Send(Window& w, Msg m) { Drive(w, [m] { return m; }); }
void Key(Window& w, std::string key) { Send(w, tui::KeyMsg{key, {}, false}); }
std::string Plain(Window& w) { return tui::StripAnsi(w.View()); }

config::ApiOperation Op(std::string id, std::string method, std::string path) {
  return {.Id = std::move(id), .Method = std::move(method), .Path = std::move(path)};
}

class ApiScreensTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    program::SetRunningInteractively(true);
    window = NewWindow(nullptr, true);
    Send(*window, tui::WindowSizeMsg{120, 50});
  }
  void TearDown() override {
    window.reset();
    SetClipboardWriterForTest(nullptr);
    program::SetRunningInteractively(false);
    core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  void Save(const config::CallingApi& api) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::SaveCallingApi(*tx, api).has_value());
    core::CloseReadWrite(*tx);
  }
  void Save(const config::ServingApi& api) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::SaveServingApi(*tx, api).has_value());
    core::CloseReadWrite(*tx);
  }
  platform::Result<config::CallingApi> Calling(const std::string& id) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    return core::GetCallingApi(*rx, id);
  }
  platform::Result<config::ServingApi> Serving(const std::string& id) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    return core::GetServingApi(*rx, id);
  }
  std::unique_ptr<Window> window;
};

size_t Where(const std::string& view, const std::string& text) {
  const size_t at = view.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  return at;
}

// Stored order first; "s" sorts byte-wise and stores; "enter" opens the row under the cursor.
TEST_F(ApiScreensTest, CallingApiListsSortsAndOpensOperations) {
  config::CallingApi api{.Id = "shop", .Name = "Shop", .Target = "https://shop.example", .Port = 8080,
                         .Operations = {Op("list", "GET", "/orders"), Op("zed", "PUT", "/Zebra"),
                                        Op("add", "POST", "/apples")}};
  Save(api);
  Drive(*window, window->Push(NewCallingApiScreen(*window, {.Id = "shop", .Name = "Old", .Target = "x"})));
  EXPECT_EQ(window->Top()->Title(), "Shop");  // replaced by the stored record
  std::string view = Plain(*window);
  EXPECT_THAT(view, HasSubstr("Port8080"));
  EXPECT_THAT(view, HasSubstr("Endpointhttps://shop.example"));
  EXPECT_THAT(view, HasSubstr("Protocoldefault"));
  EXPECT_THAT(view, HasSubstr("Calling Traffic for Shop"));
  EXPECT_LT(Where(view, "/orders"), Where(view, "/Zebra"));
  EXPECT_LT(Where(view, "/Zebra"), Where(view, "/apples"));

  Key(*window, "s");
  view = Plain(*window);
  EXPECT_LT(Where(view, "/Zebra"), Where(view, "/apples"));
  EXPECT_LT(Where(view, "/apples"), Where(view, "/orders"));
  auto stored = Calling("shop");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Operations.size(), 3u);
  EXPECT_EQ(stored->Operations[0].Id, "zed");
  EXPECT_EQ(stored->Operations[2].Id, "list");

  Key(*window, "j");  // cursor on the second row: "add"
  Key(*window, "enter");
  ASSERT_EQ(window->Depth(), 3u);
  EXPECT_EQ(window->Top()->Title(), "add");
  view = Plain(*window);
  EXPECT_THAT(view, HasSubstr("curl http://" + process::Hostname() + ":8080/apples -X POST"));
  EXPECT_THAT(view, HasSubstr("Calling Traffic for add"));

  std::string copied;
  SetClipboardWriterForTest([&](std::string_view text) -> platform::Status {
    copied = text;
    return {};
  });
  Key(*window, "c");
  EXPECT_EQ(copied, "curl http://" + process::Hostname() + ":8080/apples -X POST");
  EXPECT_THAT(Plain(*window), HasSubstr("'" + copied + "' was copied to the clipboard"));

  SetClipboardWriterForTest([](std::string_view) -> platform::Status { return platform::Fail("no clipboard here"); });
  Key(*window, "c");
  EXPECT_THAT(Plain(*window), HasSubstr("no clipboard here"));
}

// "enter" with the traffic view focused, or with no operations, opens no operation.
TEST_F(ApiScreensTest, EnterWithoutAnOperationOpensNothing) {
  Save(config::CallingApi{.Id = "empty", .Target = "x"});
  Drive(*window, window->Push(NewCallingApiScreen(*window, {.Id = "empty", .Target = "x"})));
  Key(*window, "enter");
  EXPECT_EQ(window->Depth(), 2u);
  Save(config::CallingApi{.Id = "empty", .Target = "x", .Operations = {Op("one", "GET", "/one")}});
  Send(*window, program::ReloadMsg{});
  EXPECT_THAT(Plain(*window), HasSubstr("/one"));
  Key(*window, "enter");  // the cursor stays off the rows until moved
  EXPECT_EQ(window->Depth(), 2u);
  Key(*window, "tab");
  Key(*window, "j");
  Key(*window, "enter");
  EXPECT_EQ(window->Depth(), 2u);
}

// Deleting the calling API closes the screen and reports it; deleting a serving API says nothing.
TEST_F(ApiScreensTest, DeletingApis) {
  Save(config::CallingApi{.Id = "c1", .Target = "x"});
  Drive(*window, window->Push(NewCallingApiScreen(*window, {.Id = "c1", .Target = "x"})));
  Key(*window, "delete");
  EXPECT_THAT(Plain(*window), HasSubstr("Are you sure that you want to delete this API? There is no undo."));
  Key(*window, "y");
  EXPECT_EQ(window->Depth(), 1u);
  EXPECT_FALSE(Calling("c1").has_value());
  EXPECT_THAT(Plain(*window), HasSubstr("Calling API c1 has been deleted"));

  Save(config::ServingApi{.Id = "s1", .Name = "Svc", .Backend = "http://b", .Operations = {Op("o", "GET", "/o")}});
  Drive(*window, window->Push(NewServingApiScreen(*window, {.Id = "s1", .Backend = "b"})));
  std::string view = Plain(*window);
  EXPECT_THAT(view, HasSubstr("Backendhttp://b"));
  EXPECT_THAT(view, HasSubstr("Serving Traffic for Svc"));
  Key(*window, "s");  // no sorting, no form for serving APIs
  Key(*window, "n");
  EXPECT_EQ(window->Depth(), 2u);
  Key(*window, "delete");
  Key(*window, "n");
  EXPECT_TRUE(Serving("s1").has_value());
  Key(*window, "delete");
  Key(*window, "y");
  EXPECT_EQ(window->Depth(), 1u);
  EXPECT_FALSE(Serving("s1").has_value());
  EXPECT_THAT(Plain(*window), Not(HasSubstr("has been deleted")));
}

// Only the first of two operations with one id goes; a removed operation shows empty.
TEST_F(ApiScreensTest, DeletingAnOperationRemovesTheFirstMatch) {
  Save(config::CallingApi{.Id = "dup", .Target = "x", .Port = 1,
                          .Operations = {Op("x", "GET", "/first"), Op("x", "GET", "/second")}});
  Drive(*window, window->Push(NewCallingApiScreen(*window, {.Id = "dup", .Target = "x"})));
  Key(*window, "down");
  Key(*window, "enter");
  ASSERT_EQ(window->Depth(), 3u);
  EXPECT_THAT(Plain(*window), HasSubstr("/second"));  // the last match wins on reload
  Key(*window, "delete");
  EXPECT_THAT(Plain(*window), HasSubstr("delete this operation? There is no undo."));
  Key(*window, "y");
  EXPECT_EQ(window->Depth(), 2u);
  auto stored = Calling("dup");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Operations.size(), 1u);
  EXPECT_EQ(stored->Operations[0].Path, "/second");

  Save(config::ServingApi{.Id = "s", .Backend = "b", .Operations = {Op("gone", "GET", "/gone")}});
  Drive(*window, window->Push(NewServingOperationScreen(*window, {.Id = "s", .Backend = "b"}, Op("gone", "GET", "/gone"))));
  EXPECT_THAT(Plain(*window), HasSubstr("/gone"));
  Save(config::ServingApi{.Id = "s", .Backend = "b"});
  Send(*window, program::ReloadMsg{});
  EXPECT_EQ(window->Top()->Title(), "");
  EXPECT_THAT(Plain(*window), Not(HasSubstr("/gone")));
}

// An API removed elsewhere: the reload shows the store's error and the screen keeps the record.
TEST_F(ApiScreensTest, ReloadOfAMissingApiKeepsTheRecord) {
  Save(config::CallingApi{.Id = "here", .Name = "Here", .Target = "x"});
  Drive(*window, window->Push(NewCallingApiScreen(*window, {.Id = "here", .Target = "x"})));
  Model* screen = window->Top();
  {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::DeleteCallingApi(*tx, "here").has_value());
    core::CloseReadWrite(*tx);
  }
  Send(*window, program::ReloadMsg{});
  EXPECT_TRUE(IsErrorScreen(window->Top()));
  Key(*window, "esc");
  EXPECT_EQ(window->Top(), screen);
  EXPECT_EQ(screen->Title(), "Here");
}

}  // namespace
}  // namespace qx::ui::screens
