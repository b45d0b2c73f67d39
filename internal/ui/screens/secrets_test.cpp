#include "internal/ui/screens/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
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
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;

TEST(MaskSecret, KeepsTheFirstAndLastFourBytesAndStarsEachCharacterBetween) {
  struct Case {
    std::string value, masked;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},      // at most 8 bytes: whole
      {"123456789", "1234*6789"},    // nine: one star
      {"0123456789", "0123**6789"},  // ten: two stars
      {"abcdefghijklmnop", "abcd********mnop"},
      {"ééééé", "éé*éé"},                  // 10 bytes; only the é at byte 4 is hidden
      {"abcé12345", "abcé*2345"},          // é starts at byte 3: shown, though it ends in byte 4
      {"abcd€€€wxyz", "abcd***wxyz"},      // each hidden character is one star, whatever its bytes
      {"abcd\xff\xffwxyz", "abcd**wxyz"},  // a byte that starts no character counts alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MaskSecret(c.value), c.masked);
  }
}

class SecretScreensTest : public testing::Test {
 protected:
  void SetUp() override {
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 40});
  }
  void TearDown() override {
    platform::clipboard::SetWriterForTest({});
    window_.reset();
    events::SetRunningInteractively(false);
    core::ResetForTest();
  }
  void Save(std::vector<config::Secret> secrets) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    for (const auto& s : secrets) ASSERT_TRUE(core::SaveSecret(*tx, s).has_value());
    core::CloseReadWrite(*tx);
  }
  std::vector<config::Secret> Stored() {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    return *core::ListSecrets(*rx);
  }
  std::optional<std::string> StoredValue(const std::string& id) {
    for (const auto& s : Stored()) {
      if (s.Id == id) return s.Value;
    }
    return std::nullopt;
  }
  // Types into the form's focused field, then moves to the next one. Both only return the
  // cursor's blink tick, a sleeping command, so it is dropped instead of run.
  void TypeText(std::string_view text) {
    for (char c : text) {
      const std::string k(1, c);
      (void)window_->Update(tui::KeyMsg{k, k, false});
    }
    (void)window_->Update(tui::KeyMsg{"tab", "", false});
  }
  void OpenList() { Drive(*window_, window_->Push(NewCallingSecretsScreen(*window_))); }
  std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  platform::testsupport::TempDir root_;
  std::unique_ptr<Window> window_;
};

// The list shows ids with masked values in id order; "enter" opens the one under the
// cursor in full; ids and values are stripped of escape sequences before they are drawn.
TEST_F(SecretScreensTest, ListsMaskedAndOpensOneInFull) {
  Save({{.Id = "weather", .Value = "wx-0123456789"},
        {.Id = "alpha", .Value = "short"},
        {.Id = "evil\x1b]0;t\x07", .Value = "x\x1b[2Jvalue-long"}});
  OpenList();
  EXPECT_EQ(window_->Top()->Title(), "Secrets");
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Name"));
  EXPECT_THAT(view, HasSubstr("Value"));
  EXPECT_THAT(view, HasSubstr("wx-0*****6789"));
  EXPECT_THAT(view, Not(HasSubstr("wx-0123456789")));
  EXPECT_THAT(view, HasSubstr("short"));
  EXPECT_THAT(window_->View(), Not(HasSubstr("\x07")));
  EXPECT_THAT(window_->View(), Not(HasSubstr("\x1b[2J")));
  EXPECT_LT(view.find("alpha"), view.find("weather"));

  Key(*window_, "j");
  Key(*window_, "j");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "weather");
  view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Secret ID"));
  EXPECT_THAT(view, HasSubstr("Secret Value"));
  EXPECT_THAT(view, HasSubstr("wx-0123456789"));
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top()->Title(), "Secrets");
}

TEST_F(SecretScreensTest, EnterOnAnEmptyListDoesNothing) {
  OpenList();
  const size_t depth = window_->Depth();
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), depth);
  EXPECT_EQ(window_->Top()->Title(), "Secrets");
}

// "c" hands the full value to the clipboard and reports it on the status line; a clipboard
// failure goes to the error screen and the value screen stays.
TEST_F(SecretScreensTest, CopiesTheValueOrShowsTheClipboardError) {
  Save({{.Id = "token", .Value = "hush-hush-hush"}});
  std::vector<std::string> copied;
  platform::clipboard::SetWriterForTest([&](std::string_view text) -> platform::Status {
    copied.emplace_back(text);
    return {};
  });
  OpenList();
  Key(*window_, "enter");
  Key(*window_, "c");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], "hush-hush-hush");
  EXPECT_THAT(Plain(*window_), HasSubstr("the token secret was copied to the clipboard"));

  platform::clipboard::SetWriterForTest(
      [](std::string_view) -> platform::Status { return platform::Fail("clipboard: xclip failed"); });
  Key(*window_, "c");
  EXPECT_EQ(window_->Top()->Title(), "Error");
  EXPECT_THAT(Plain(*window_), HasSubstr("clipboard: xclip failed"));
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top()->Title(), "token");
}

// "delete" asks; "n" keeps the secret, "y" removes it, returns to the list and reloads it.
TEST_F(SecretScreensTest, DeleteAsksThenRemovesAndReturnsToTheReloadedList) {
  Save({{.Id = "keep", .Value = "one"}, {.Id = "drop", .Value = "two"}});
  OpenList();
  const size_t list_depth = window_->Depth();
  Key(*window_, "enter");  // "drop" sorts first
  ASSERT_EQ(window_->Top()->Title(), "drop");
  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Are you sure that you want to delete this secret? There is no undo."));
  Key(*window_, "n");
  EXPECT_EQ(window_->Top()->Title(), "drop");
  EXPECT_TRUE(StoredValue("drop").has_value());

  Key(*window_, "delete");
  Key(*window_, "y");
  EXPECT_EQ(window_->Depth(), list_depth);
  EXPECT_EQ(window_->Top()->Title(), "Secrets");
  EXPECT_FALSE(StoredValue("drop").has_value());
  const std::string view = Plain(*window_);
  EXPECT_THAT(view, Not(HasSubstr("drop")));
  EXPECT_THAT(view, HasSubstr("keep"));
}

// Each missing field has its own message and the form stays with what was typed; a saved
// id that exists already is replaced without asking, and the list shows the new secret.
TEST_F(SecretScreensTest, NewSecretFormValidatesSavesAndReplaces) {
  Save({{.Id = "api-key", .Value = "old-value-000"}});
  OpenList();
  const size_t list_depth = window_->Depth();
  struct Case {
    std::string id, value, error;
  };
  const Case cases[] = {
      {"", "typed-value", "secret name cannot be empty"},
      {"only-id", "", "secret value cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Key(*window_, "n");
    ASSERT_EQ(window_->Top()->Title(), "Add a New Secret");
    TypeText(c.id);
    TypeText(c.value);
    Key(*window_, "enter");
    EXPECT_EQ(window_->Top()->Title(), "Error");
    EXPECT_THAT(Plain(*window_), HasSubstr(c.error));
    Key(*window_, "esc");
    EXPECT_EQ(window_->Top()->Title(), "Add a New Secret");
    EXPECT_THAT(Plain(*window_), HasSubstr(c.id.empty() ? c.value : c.id));
    Key(*window_, "esc");
    EXPECT_EQ(window_->Depth(), list_depth);
  }
  EXPECT_EQ(Stored().size(), 1u);

  for (const char* value : {"brand-new-value", "quit-value"}) {  // "q" is typed, not quit
    Key(*window_, "n");
    TypeText("api-key");
    TypeText(value);
    Key(*window_, "enter");
    EXPECT_EQ(window_->Depth(), list_depth);
    EXPECT_EQ(StoredValue("api-key"), value);
  }
  Key(*window_, "n");
  TypeText("second");
  TypeText("0123456789");
  Key(*window_, "enter");
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_THAT(Plain(*window_), HasSubstr("0123**6789"));
}

// "r" and "w" open the pickers; a picked file is read whole (other entities too), and
// writing makes an owner-only file of secret blocks, asking before it replaces a file.
TEST_F(SecretScreensTest, ReadsAndWritesSecretFiles) {
  OpenList();
  Key(*window_, "r");
  EXPECT_EQ(window_->Top()->Title(), "Read A File");
  EXPECT_THAT(Plain(*window_), HasSubstr("Choose a secrets file (.hcl) to load."));
  Key(*window_, "esc");
  Key(*window_, "w");
  EXPECT_EQ(window_->Top()->Title(), "Write A File");
  EXPECT_THAT(Plain(*window_), HasSubstr("Choose a location to write the secrets file."));
  Key(*window_, "esc");
  ASSERT_EQ(window_->Top()->Title(), "Secrets");

  const auto in = root_ / "in.hcl";
  std::ofstream(in) << "secret \"from-file\" {\n  value = \"file-value-123\"\n}\n"
                       "calling \"weather\" {\n  target = \"weather.example\"\n}\n";
  Send(*window_, commands::PickFileForReadingMsg{in.string(), ""});
  EXPECT_EQ(StoredValue("from-file"), "file-value-123");
  EXPECT_THAT(Plain(*window_), HasSubstr("from-file"));
  {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    EXPECT_EQ(core::CountCallingApis(*rx), 1);
  }

  const auto out = root_ / "secrets.hcl";
  Send(*window_, commands::PickFileForWritingMsg{out.string(), ""});
  ASSERT_TRUE(std::filesystem::exists(out)) << Plain(*window_);
  std::string text = Slurp(out);
  EXPECT_THAT(text, HasSubstr("secret \"from-file\""));
  EXPECT_THAT(text, HasSubstr("file-value-123"));
  EXPECT_THAT(text, Not(HasSubstr("weather")));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(out) << "old";
  ::chmod(out.c_str(), 0644);
  const size_t depth = window_->Depth();
  Send(*window_, commands::PickFileForWritingMsg{out.string(), ""});
  EXPECT_THAT(Plain(*window_), HasSubstr("A file named secrets.hcl already exists. Overwrite it?"));
  Key(*window_, "n");
  EXPECT_EQ(window_->Depth(), depth);
  EXPECT_EQ(Slurp(out), "old");
  Send(*window_, commands::PickFileForWritingMsg{out.string(), ""});
  Key(*window_, "y");
  EXPECT_THAT(Slurp(out), HasSubstr("file-value-123"));
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qx::ui::screens
