#include "internal/ui/screens/modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/commands/certificates.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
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

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using screen_testing::Type;

class ModeScreensTest : public screen_testing::ScreenDbTest {
 protected:
  // The lines of the view that contain `text`, in order.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(Plain(*window_));
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(ModeScreensTest, CallingListsApisByPortAndOpensTheOneUnderTheCursor) {
  Push(NewCallingScreen(*window_));
  EXPECT_EQ(window_->Top()->Title(), "→");
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("→ Calling | 0 APIs"));
  EXPECT_THAT(view, HasSubstr("To start calling:"));
  EXPECT_THAT(view, HasSubstr("1. Press n to add an API to call."));
  EXPECT_THAT(view, Not(HasSubstr("Calling Traffic")));
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), 2u);

  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "nine", .Name = "Nine", .Target = "https://nine.test", .Port = 9000})
                    .has_value());
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "none", .Target = "https://none.test\x1b]0;x\x07"}).has_value());
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "eight", .Name = "Eight", .Target = "https://eight.test", .Port = 8080})
                    .has_value());
  });
  Send(*window_, commands::Reload());
  view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("→ Calling | 3 APIs"));
  EXPECT_THAT(view, HasSubstr("Calling Traffic"));
  EXPECT_THAT(window_->View(), Not(HasSubstr("\x07")));
  const auto rows = LinesWith(".test");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], HasSubstr("0 "));
  EXPECT_THAT(rows[0], HasSubstr("https://none.test"));
  EXPECT_THAT(rows[1], HasSubstr("8080"));
  EXPECT_THAT(rows[1], HasSubstr("Eight"));
  EXPECT_THAT(rows[2], HasSubstr("9000"));

  Key(*window_, "j");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), 3u);
  EXPECT_EQ(window_->Top()->Title(), "");  // the first row: the API without a name
  Key(*window_, "esc");
  Key(*window_, "t");
  EXPECT_EQ(window_->Top()->Title(), "Traffic");
  Key(*window_, "esc");
  Key(*window_, "s");
  EXPECT_EQ(window_->Top()->Title(), "Secrets");
  Key(*window_, "esc");

  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::DeleteCallingApi(tx, "nine").has_value());
    ASSERT_TRUE(core::DeleteCallingApi(tx, "none").has_value());
  });
  Send(*window_, commands::Reload());
  EXPECT_THAT(Plain(*window_), HasSubstr("→ Calling | 1 API"));
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("1 APIs")));
}

// A reload that empties the list leaves no row to open.
TEST_F(ModeScreensTest, ServingOpensNothingAfterItsListEmptied) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveServingApi(tx, {.Id = "svc", .Backend = "http://localhost:8000", .Port = 10000}).has_value());
  });
  Push(NewServingScreen(*window_));
  EXPECT_EQ(window_->Top()->Title(), "←");
  EXPECT_THAT(Plain(*window_), HasSubstr("← Serving | 1 API"));
  EXPECT_THAT(Plain(*window_), HasSubstr("http://localhost:8000"));
  Write([](core::Tx& tx) { ASSERT_TRUE(core::DeleteServingApi(tx, "svc").has_value()); });
  Send(*window_, commands::Reload());
  EXPECT_THAT(Plain(*window_), HasSubstr("1. Press n to add an API backend."));
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), 2u);
  Key(*window_, "n");
  EXPECT_EQ(window_->Top()->Title(), "Add a New API for Serving");
}

TEST_F(ModeScreensTest, ExpirationsAreStyledByHowSoonTheyEnd) {
  const auto now = platform::Time::Now();
  EXPECT_EQ(FormatExpiration(platform::Time::Date(2025, 3, 5, 14, 7, 0)), "05 Mar 25 14:07 UTC");
  EXPECT_EQ(FormatExpiration(platform::Time()), "01 Jan 01 00:00 UTC");
  EXPECT_EQ(FormatExpiration(platform::Time::Date(2030, 12, 31, 23, 59, 0, 0, 5 * 3600 + 1800)),
            "31 Dec 30 23:59 +0530");
  namespace style = components::style;
  const auto in = [&](int days) { return now + std::chrono::hours(24 * days); };
  EXPECT_EQ(ExpirationCell(in(10), now), style::StatusWarning().Render(FormatExpiration(in(10))));
  EXPECT_EQ(ExpirationCell(in(-1), now), style::StatusError().Render(FormatExpiration(in(-1))));
  EXPECT_EQ(ExpirationCell(in(90), now), FormatExpiration(in(90)));
  EXPECT_EQ(ExpirationCell(platform::Time(), now), style::StatusError().Render(FormatExpiration(platform::Time())));
}

TEST_F(ModeScreensTest, IngressShowsHostsPortsAndCertificates) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveIngressHost(tx, {.Id = "b.test", .Backend = "http://b"}).has_value());
    ASSERT_TRUE(core::SaveIngressHost(tx, {.Id = "a.test", .Name = "Alpha", .Backend = "http://a"}).has_value());
    ASSERT_TRUE(core::SaveSetting(tx, "https-port", "8443").has_value());
  });
  Push(NewIngressScreen(*window_));
  EXPECT_EQ(window_->Top()->Title(), "↕");
  EXPECT_THAT(Plain(*window_), HasSubstr("↕ Ingress | 2 Hosts | HTTP 80 | HTTPS 8443"));
  auto rows = LinesWith("http://");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], HasSubstr("a.test"));
  EXPECT_THAT(rows[0], HasSubstr("01 Jan 01 00:00 UTC"));  // no certificate yet

  const auto until = platform::Time::Date(2031, 6, 7, 8, 9, 0);
  Send(*window_, commands::CertificateStatusMsg{{{"b.test", "Test CA"}}, {{"b.test", until}}});
  rows = LinesWith("http://");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1], HasSubstr("Test CA"));
  EXPECT_THAT(rows[1], HasSubstr("07 Jun 31 08:09 UTC"));
  EXPECT_THAT(rows[0], Not(HasSubstr("Test CA")));

  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Alpha");  // the host screen's title is its name
  Key(*window_, "esc");
  Key(*window_, "b");
  EXPECT_EQ(window_->Top()->Title(), "Blocked IP Addresses");
  Key(*window_, "esc");
  EXPECT_EQ(window_->Depth(), 2u);
}

// Writing with no stored certificate makes a file without certificate blocks; writing over
// an existing file asks first.
TEST_F(ModeScreensTest, IngressWritesCredentialsAndAsksBeforeOverwriting) {
  Push(NewIngressScreen(*window_));
  const auto file = root_ / "credentials.hcl";
  Send(*window_, commands::PickFileForWritingMsg{file.string(), ""});
  ASSERT_TRUE(std::filesystem::exists(file)) << Plain(*window_);
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_THAT(text, Not(HasSubstr("certificate")));

  Send(*window_, commands::PickFileForWritingMsg{file.string(), ""});
  EXPECT_EQ(window_->Depth(), 3u);
  EXPECT_THAT(Plain(*window_), HasSubstr("A file named credentials.hcl already exists. Overwrite it?"));
  Key(*window_, "n");
  EXPECT_EQ(window_->Depth(), 2u);
}

}  // namespace
}  // namespace qx::ui::screens
