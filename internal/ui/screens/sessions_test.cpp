/*
 * Runs the session list and the block list of an ingress inside a window, on a database kept in a
 * temporary directory. The tests that need rows store them before pushing a screen, then send keys
 * and judge the drawn text, the screen depth or the stored rows. The interactive flag, the storage
 * setup and the clipboard writer lie outside the window, so the fixture puts them back after each
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/sessions.h"
#include "internal/ui/screens/window.h"
#include "platform/base/context.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/testing.h"
#include "platform/testsupport/tempdir.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;
using tui::Cmd;
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using screen_testing::Type;

class IngressListsTest : public testing::Test {
 protected:
  // A failed setup ends here with window_ still null; googletest then skips the test body but runs
  // TearDown, whose reset of a null pointer does nothing. The size message comes last so that
  // screens pushed by a test find a window of 120 by 40.
  void SetUp() override {
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Drive(*window_, [] { return Msg(tui::WindowSizeMsg{120, 40}); });
  }
  // The clipboard writer goes first because the tests' lambdas refer to locals of a body that has
  // already returned. The window goes before the storage is reset, so no screen outlives the
  // database it reads.
  void TearDown() override {
    platform::clipboard::SetWriterForTest(nullptr);
    window_.reset();
    events::SetRunningInteractively(false);
    core::ResetForTest();
  }
  // An ASSERT that fails inside `f` leaves only `f`: the connection is still closed and the test
  // carries on with whatever was stored.
  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    f(*tx);
    core::CloseReadWrite(*tx);
  }
  // Reads the database and not the screen, which tells a stored deletion from a row that has
  // merely left the view.
  size_t CountBlocks() {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    return core::ListBlocks(*rx)->size();
  }
  // Declared before the window, hence destroyed after it: the directory stays until the fixture
  // itself ends.
  platform::testsupport::TempDir root_;
  std::unique_ptr<Window> window_;
};

// Providers keep the order given, so a test can store them unsorted. An empty handle leaves
// ATProtoCredential unset, which differs from a credential with an empty handle.
config::OAuthSession Session(std::string id, std::string host, std::vector<std::string> providers, std::string handle) {
  config::OAuthSession s;
  s.Id = std::move(id);
  s.Host = std::move(host);
  for (auto& p : providers) {
    config::OAuthCredential c;
    c.Provider = std::move(p);
    s.OAuthCredentials.push_back(std::move(c));
  }
  if (!handle.empty()) {
    s.ATProtoCredential.emplace();
    s.ATProtoCredential->Handle = std::move(handle);
  }
  return s;
}

// Only the host's own sessions (letter case counts), credentials sorted then the handle;
// delete asks, "n" keeps, "y" removes and reloads.
TEST_F(IngressListsTest, SessionsOfOneHost) {
  Write([](core::Tx& tx) {
    // Stored as zeta, alpha so that the expected "alpha zeta @bob.test" can only come from
    // sorting.
    ASSERT_TRUE(core::SaveOAuthSession(tx, Session("sess-a", "web.example", {"zeta", "alpha"}, "bob.test")));
    ASSERT_TRUE(core::SaveOAuthSession(tx, Session("sess-b", "web.example", {}, "")));
    ASSERT_TRUE(core::SaveOAuthSession(tx, Session("sess-c", "Web.example", {"other"}, "")));
  });
  Drive(*window_, window_->Push(NewIngressHostSessionsScreen(*window_, "web.example")));
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("OAuth Sessions"));
  EXPECT_THAT(view, HasSubstr("alpha zeta @bob.test"));
  EXPECT_THAT(view, HasSubstr("sess-b"));
  EXPECT_THAT(view, Not(HasSubstr("sess-c")));
  EXPECT_THAT(view, Not(HasSubstr("other")));

  // No cursor key is sent, so the question concerns the first row, sess-a.
  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Do you really want to delete this session?"));
  Key(*window_, "n");
  EXPECT_THAT(Plain(*window_), HasSubstr("sess-a"));
  Key(*window_, "delete");
  Key(*window_, "y");
  view = Plain(*window_);
  EXPECT_THAT(view, Not(HasSubstr("sess-a")));
  EXPECT_THAT(view, HasSubstr("sess-b"));
}

// "enter" opens the selected session as JSON (one-space indentation, credential values
// masked); "c" copies its id, or shows the clipboard's failure.
TEST_F(IngressListsTest, SessionsOpenAsJsonAndCopyTheirIds) {
  // The three hidden values all contain "secret", which lets one negative check at the end cover
  // them, the refresh token included.
  auto with_tokens = Session("sess-a", "web.example", {"github"}, "bob.test");
  with_tokens.OAuthCredentials[0].AccessToken = "gho_secret";
  with_tokens.OAuthCredentials[0].RefreshToken = "ghr_secret";
  with_tokens.ATProtoCredential->DpopPrivateJwk = "{\"d\":\"secret\"}";
  with_tokens.ATProtoCredential->Did = "did:plc:bob";
  Write([&](core::Tx& tx) {
    ASSERT_TRUE(core::SaveOAuthSession(tx, with_tokens));
    ASSERT_TRUE(core::SaveOAuthSession(tx, Session("sess-b", "web.example", {}, "")));
  });

  Msg m = SessionJSON(with_tokens)();
  const auto* json = tui::As<DisplayJsonMsg>(m);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->Title, "sess-a");
  // The prefix fixes the order of the first two keys as well as the indentation.
  EXPECT_THAT(json->Content, testing::StartsWith("{\n \"id\": \"sess-a\",\n \"host\": \"web.example\""));
  EXPECT_THAT(json->Content, HasSubstr("\"provider\": \"github\""));
  EXPECT_THAT(json->Content, HasSubstr("\"did\": \"did:plc:bob\""));
  EXPECT_THAT(json->Content, HasSubstr("\"accessToken\": \"[redacted]\""));
  EXPECT_THAT(json->Content, HasSubstr("\"dpopPrivateJwk\": \"[redacted]\""));
  EXPECT_THAT(json->Content, Not(HasSubstr("secret")));

  Drive(*window_, window_->Push(NewIngressHostSessionsScreen(*window_, "web.example")));
  // Taken after the push, so one level more can only be the JSON screen.
  const size_t depth = window_->Depth();
  Key(*window_, "down");
  Key(*window_, "enter");
  ASSERT_EQ(window_->Depth(), depth + 1);
  EXPECT_EQ(window_->Top()->Title(), "sess-b");
  // Back on the list the cursor is still on sess-b, as the copied id below shows.
  Key(*window_, "esc");

  std::string copied;
  platform::clipboard::SetWriterForTest([&](std::string_view text) -> platform::Status {
    // Copies the characters, since the view is only borrowed for the length of the call.
    copied = text;
    return {};
  });
  Key(*window_, "c");
  EXPECT_EQ(copied, "sess-b");
  EXPECT_THAT(Plain(*window_), HasSubstr("'sess-b' was copied to the clipboard"));

  platform::clipboard::SetWriterForTest(
      [](std::string_view) -> platform::Status { return platform::Fail("no clipboard program found"); });
  Key(*window_, "c");
  EXPECT_THAT(Plain(*window_), HasSubstr("no clipboard program found"));
}

// With no row to select, "enter" must not push a screen, "delete" must not ask and "c" must not
// reach the clipboard.
TEST_F(IngressListsTest, EmptySessionListIgnoresItsKeys) {
  Drive(*window_, window_->Push(NewIngressHostSessionsScreen(*window_, "none.example")));
  const size_t depth = window_->Depth();
  // A flag and not the text, so that even copying an empty string would be noticed.
  bool copied = false;
  platform::clipboard::SetWriterForTest([&](std::string_view) -> platform::Status {
    copied = true;
    return {};
  });
  for (const char* k : {"enter", "delete", "c"}) Key(*window_, k);
  EXPECT_EQ(window_->Depth(), depth);
  EXPECT_FALSE(copied);
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("Do you really")));
}

// Absent prefix length and description give empty cells; "n" keeps the block, "y" removes
// it, pushes the configuration and reloads.
TEST_F(IngressListsTest, BlocksUnblock) {
  Write([](core::Tx& tx) {
    // The description carries a colour sequence in its middle; the screen has to show it as
    // "labnet".
    ASSERT_TRUE(core::SaveBlock(tx, config::Block{"10.0.0.0", 8, "lab\x1b[31mnet", std::nullopt}));
    ASSERT_TRUE(core::SaveBlock(tx, config::Block{"192.0.2.7", std::nullopt, std::nullopt, std::nullopt}));
  });
  Drive(*window_, window_->Push(NewIngressBlocksScreen(*window_)));
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Blocked IP Addresses"));
  EXPECT_THAT(view, HasSubstr("AddressPrefix"));
  EXPECT_THAT(view, HasSubstr("10.0.0.0"));
  EXPECT_THAT(view, HasSubstr("labnet"));
  // Plain text would hide a sequence that got through, so the raw view is searched. Keeping "net"
  // in the pattern stops the screen's own colours from matching.
  EXPECT_THAT(window_->View(), Not(HasSubstr("\x1b[31mnet")));
  EXPECT_THAT(view, HasSubstr("192.0.2.7"));

  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Do you really want to unblock this address?"));
  Key(*window_, "n");
  // Counted in the database: declining must leave both blocks stored, not just drawn.
  EXPECT_EQ(CountBlocks(), 2u);
  Key(*window_, "delete");
  Key(*window_, "y");
  EXPECT_EQ(CountBlocks(), 1u);
  view = Plain(*window_);
  EXPECT_THAT(view, Not(HasSubstr("10.0.0.0")));
  EXPECT_THAT(view, HasSubstr("192.0.2.7"));
}

}  // namespace
}  // namespace qx::ui::screens
