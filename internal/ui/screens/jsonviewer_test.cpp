#include "internal/ui/screens/jsonviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/testing.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using testing::HasSubstr;
using testing::Not;

// Line 1 opens the document, line 3 an array of two, line 7 a nested object.
constexpr std::string_view kDoc =
    "{\n"
    "  \"count\": 3,\n"
    "  \"list\": [\n"
    "    1,\n"
    "    2\n"
    "  ],\n"
    "  \"nested\": {\n"
    "    \"name\": \"a \\\"quoted\\\" value\"\n"
    "  }\n"
    "}";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class JSONViewerTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = storage::core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 40});
    platform::clipboard::SetWriterForTest([this](std::string_view text) -> platform::Status {
      if (clipboard_fails_) return std::unexpected(platform::Error("no clipboard program found"));
      clipboard_ = std::string(text);
      return {};
    });
  }
  void TearDown() override {
    platform::clipboard::SetWriterForTest({});
    window_.reset();
    storage::core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  void Open(std::string_view doc) { Drive(*window_, window_->Push(NewJSONViewer(*window_, "Doc", std::string(doc)))); }
  // The viewer's rows: the lines between its rule and the closing rule, without the
  // blank lines that fill the viewport.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    std::stringstream in(Plain(*window_));
    std::string line;
    while (std::getline(in, line) && line.rfind("──", 0) != 0) {
    }
    while (std::getline(in, line) && line.rfind("──", 0) != 0) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      rows.push_back(line);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  std::unique_ptr<Window> window_;
  std::string clipboard_;
  bool clipboard_fails_ = false;
};

// Every line shows open at first; digits fold to a level, space and ctrl+space toggle, and
// the arrows move between levels.
TEST_F(JSONViewerTest, FoldsByLevelAndByRow) {
  Open(kDoc);
  EXPECT_EQ(window_->Top()->Title(), "Doc");
  EXPECT_EQ(Rows().size(), 10u);

  Key(*window_, "0");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"{\"count\": 3,... }"}));
  Key(*window_, "1");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"{", "  \"count\": 3,", "  \"list\": [1,... ],",
                                              "  \"nested\": {\"name\": \"a \\\"quoted\\\" value\"}", "}"}));

  // "right" on a closed node and "left" on the top row change nothing.
  Key(*window_, "left");
  Key(*window_, "j");
  Key(*window_, "j");  // on "list", closed
  Key(*window_, "right");
  Key(*window_, " ");  // opens it
  EXPECT_EQ(Rows().size(), 8u);
  EXPECT_EQ(Rows()[3], "    1,");
  Key(*window_, "right");  // to its first element
  Key(*window_, " ");      // an element has nothing to fold
  Key(*window_, "left");   // back to "list"
  Key(*window_, " ");      // closes it again
  EXPECT_EQ(Rows()[2], "  \"list\": [1,... ],");

  // ctrl+space on the root closes everything below; again opens everything below.
  Key(*window_, "k");
  Key(*window_, "k");
  Key(*window_, "ctrl+@");
  EXPECT_EQ(Rows().size(), 1u);
  Key(*window_, "ctrl+@");
  EXPECT_EQ(Rows().size(), 10u);
}

// The text after the last line break is an empty last line: the root then holds two lines
// and shows as an empty first row.
TEST_F(JSONViewerTest, ADocumentEndingInALineBreakHasEmptyFirstAndLastRows) {
  Open("{\n  \"a\": 1\n}\n");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(rows[1], "{");
  Key(*window_, "0");  // the root's summary: its first line, "... " and the empty last line
  EXPECT_EQ(Rows(), (std::vector<std::string>{"{..."}));
}

TEST(MatchValue, TakesTheStringOfAMemberLine) {
  struct Case {
    std::string line;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"(  "name": "value",)", "value"},
      {R"(  "name": "a \"b\" c")", R"(a \"b\" c)"},  // escapes stay as written
      {R"("k": "")", ""},
      {R"(  "count": 3,)", std::nullopt},
      {R"(  "flag": true)", std::nullopt},
      {R"(  "element",)", std::nullopt},
      {"  {", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto v = matchValue(c.line);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.value);
    } else {
      EXPECT_EQ(v.error().message(), "no value found in current line (values must be strings)");
    }
  }
}

// "c" copies a string value and says so on the status line; other lines and clipboard
// failures reach the error screen.
TEST_F(JSONViewerTest, CopiesTheStringValueOfTheCursorRow) {
  Open(kDoc);
  for (int i = 0; i < 7; ++i) Key(*window_, "j");  // the "name" member
  Key(*window_, "c");
  EXPECT_EQ(clipboard_, R"(a \"quoted\" value)");
  EXPECT_THAT(Plain(*window_), HasSubstr(R"('a \"quoted\" value' was copied to the clipboard)"));

  Key(*window_, "g");  // top: "{"
  Key(*window_, "j");  // "count": 3
  Key(*window_, "c");
  EXPECT_TRUE(IsErrorScreen(window_->Top()));
  EXPECT_THAT(Plain(*window_), HasSubstr("no value found in current line (values must be strings)"));
  Key(*window_, "esc");

  clipboard_fails_ = true;
  for (int i = 0; i < 6; ++i) Key(*window_, "j");
  Key(*window_, "c");
  EXPECT_TRUE(IsErrorScreen(window_->Top()));
  EXPECT_THAT(Plain(*window_), HasSubstr("no clipboard program found"));
}

// A new file is written at once (owner only, byte for byte); an existing one only after
// the operator confirms.
TEST_F(JSONViewerTest, WritesTheDocumentAndAsksBeforeOverwriting) {
  const std::string doc = "{\n  \"k\": \"<v>\"\n}\n";
  Open(doc);
  const size_t depth = window_->Depth();
  Key(*window_, "w");
  EXPECT_EQ(window_->Depth(), depth + 1);
  EXPECT_EQ(window_->Top()->Title(), "Write A File");
  Key(*window_, "esc");

  const auto fresh = root_ / "fresh.json";
  Send(*window_, commands::PickFileForWritingMsg{fresh.string(), ""});
  EXPECT_EQ(ReadFile(fresh), doc);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto old = root_ / "old.json";
  std::ofstream(old) << "previous";
  Send(*window_, commands::PickFileForWritingMsg{old.string(), ""});
  EXPECT_THAT(Plain(*window_), HasSubstr("A file named old.json already exists. Overwrite it?"));
  EXPECT_EQ(ReadFile(old), "previous");
  Key(*window_, "y");
  EXPECT_EQ(ReadFile(old), doc);
  EXPECT_EQ(window_->Top()->Title(), "Doc");

  Send(*window_, commands::ConfirmWriteMsg{(root_ / "no-such-dir" / "x.json").string()});
  EXPECT_TRUE(IsErrorScreen(window_->Top()));
}

TEST_F(JSONViewerTest, HelpAndTheQueryPlaceholder) {
  Open("[]");
  auto* helpful = dynamic_cast<components::help::Helpful*>(window_->Top());
  ASSERT_NE(helpful, nullptr);
  const auto info = helpful->HelpInfo();
  EXPECT_EQ(info.Summary, "JSON Viewer");
  ASSERT_EQ(info.Commands.size(), 13u);
  EXPECT_EQ(info.Commands.back().Key, "c");
  Key(*window_, "J");
  EXPECT_EQ(window_->Top()->Title(), "Query with jq");
}

}  // namespace
}  // namespace qx::ui::screens
