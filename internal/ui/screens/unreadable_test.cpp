// Screens over stored rows that cannot be read: every listing leaves such a row out with a
// warning, and a screen whose reload keeps failing is left by esc from its error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace tui = platform::tui;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using testing::HasSubstr;
using testing::Not;

class UnreadableRowsTest : public screen_testing::ScreenDbTest {
 protected:
  void SetUp() override {
    ScreenDbTest::SetUp();
    platform::log::SetHook([this](platform::log::Level, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::SetHook(nullptr);
    ScreenDbTest::TearDown();
  }
  void Exec(const std::string& sql) {
    Write([&](core::Tx& tx) { ASSERT_TRUE(tx.Exec(sql).has_value()) << sql; });
  }
  std::string Logged() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  std::vector<std::string> lines_;
};

config::OAuthSession Session(std::string id, std::string host) {
  config::OAuthSession s;
  s.Id = std::move(id);
  s.Host = std::move(host);
  return s;
}

// Each listing shows its readable rows and warns about the bad one (by id; a session, whose
// id is a cookie value, by its row number) instead of failing.
TEST_F(UnreadableRowsTest, ListingsSkipABadRowWithAWarning) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveOAuthSession(tx, Session("sess-good", "web.example")));
    ASSERT_TRUE(core::SaveBlock(tx, config::Block{"192.0.2.7", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "good-api", .Name = "Good API", .Target = "https://good.test"}));
    ASSERT_TRUE(core::SaveServingApi(tx, {.Id = "good-serving", .Backend = "internal:echo"}));
    ASSERT_TRUE(core::SaveIngressHost(tx, {.Id = "good.example", .Backend = "internal:echo"}));
  });
  for (const char* table : {"oauthsessions", "blocks", "callingapis", "servingapis", "ingresshosts"}) {
    Exec(std::string("INSERT INTO ") + table + " (id, value) VALUES ('bad-" + table + "', '{\"Id\": 7')");
  }
  Push(NewUnimplementedScreen(*window_, "Below"));
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Model>()> screen;
    std::string shown, warned;
  };
  const Case cases[] = {
      {"sessions of a host", [&] { return NewIngressHostSessionsScreen(*window_, "web.example"); }, "sess-good",
       "oauth session in row"},
      {"blocks", [&] { return NewIngressBlocksScreen(*window_); }, "192.0.2.7", "blocks \"bad-blocks\""},
      {"calling overview", [&] { return NewCallingScreen(*window_); }, "Good API", "callingapis \"bad-callingapis\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const size_t depth = window_->Depth();
    Push(c.screen());
    EXPECT_FALSE(IsErrorScreen(window_->Top()));
    EXPECT_THAT(Plain(*window_), HasSubstr(c.shown));
    EXPECT_THAT(Plain(*window_), Not(HasSubstr("Error:")));
    EXPECT_THAT(Logged(), HasSubstr(c.warned));
    EXPECT_THAT(Logged(), HasSubstr("cannot be read, skipped"));
    Key(*window_, "esc");
    EXPECT_EQ(window_->Depth(), depth);
  }

  // The main screen's three lists hold the good records.
  lines_.clear();
  const tui::Msg calling = commands::GetCallingApis()();
  ASSERT_NE(tui::As<commands::CallingApisMsg>(calling), nullptr);
  EXPECT_EQ(tui::As<commands::CallingApisMsg>(calling)->CallingApis.size(), 1u);
  const tui::Msg serving = commands::GetServingApis()();
  ASSERT_NE(tui::As<commands::ServingApisMsg>(serving), nullptr);
  EXPECT_EQ(tui::As<commands::ServingApisMsg>(serving)->ServingApis.size(), 1u);
  const tui::Msg ingress = commands::GetIngressHosts()();
  ASSERT_NE(tui::As<commands::IngressHostsMsg>(ingress), nullptr);
  EXPECT_EQ(tui::As<commands::IngressHostsMsg>(ingress)->IngressHosts.size(), 1u);
  for (const char* id : {"bad-callingapis", "bad-servingapis", "bad-ingresshosts"}) {
    EXPECT_THAT(Logged(), HasSubstr(std::string("\"") + id + "\" cannot be read, skipped")) << id;
  }
}

// A screen whose listing keeps failing shows its error once; esc leaves the error and the
// screen that failed, with the error on the status line. A form's failure keeps the form.
TEST_F(UnreadableRowsTest, EscFromAnErrorLeavesTheScreenThatFailed) {
  Push(NewUnimplementedScreen(*window_, "Below"));
  const size_t depth = window_->Depth();
  Exec("DROP TABLE blocks");
  Push(NewIngressBlocksScreen(*window_));
  ASSERT_TRUE(IsErrorScreen(window_->Top()));
  EXPECT_THAT(Plain(*window_), HasSubstr("no such table: blocks"));
  Key(*window_, "esc");
  EXPECT_EQ(window_->Depth(), depth);
  EXPECT_EQ(window_->Top()->Title(), "Below");
  EXPECT_THAT(Plain(*window_), HasSubstr("no such table: blocks"));  // the status line

  // An error the screen gets from an action, not from its reload, leaves it in place.
  Push(NewCallingApiFormScreen(*window_, std::nullopt));
  const size_t form = window_->Depth();
  Send(*window_, platform::Error("ID cannot be empty"));
  ASSERT_TRUE(IsErrorScreen(window_->Top()));
  Key(*window_, "esc");
  EXPECT_EQ(window_->Depth(), form);
}

}  // namespace
}  // namespace qx::ui::screens
