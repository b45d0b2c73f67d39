/*
 * Checks the table model from the outside: each test builds one with New and its options, changes
 * it through setters or key messages, then compares cursor, column widths or rendered text. The
 * fixture fixes the renderer to the 16-colour profile, so expected escape sequences do not depend
 * on the terminal. With the default styles the header takes three lines (rule, titles, rule), so a
 * height of h leaves h - 3 rows; the scrolling tests build on that.
 */
#include "internal/ui/components/table/table.h"

#include <gtest/gtest.h>

#include "platform/tui/ansi.h"

namespace qx::ui::components::table {
namespace {

using platform::tui::KeyMsg;
using platform::tui::StripAnsi;

constexpr std::string_view kSelected = "\x1b[1;37;40m";  // bold, 7 on #303030 (16 colours)

class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    style::SetRenderer(std::make_shared<platform::tui::StyleRenderer>(platform::tui::Profile::kAnsi));
  }
  void TearDown() override { style::SetRenderer(nullptr); }
};

std::vector<Row> Numbered(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({"r" + std::to_string(i)});
  return rows;
}

// The first cell of every row line in the rows area.
std::vector<std::string> Visible(const Model& t, int header_lines) {
  auto lines = platform::tui::SplitLines(StripAnsi(t.View()));
  std::vector<std::string> out;
  for (size_t i = static_cast<size_t>(header_lines); i < lines.size(); ++i) {
    // A line without a space gives npos, and substr then keeps the whole line.
    out.push_back(lines[i].substr(0, lines[i].find(' ')));
  }
  return out;
}

TEST_F(TableTest, RendersHeaderRowsAndCuts) {
  auto t = New({WithColumns({{"Name", 4, platform::tui::kLeft},
                             {"Port", 4, platform::tui::kRight},
                             {"Hidden", 0, platform::tui::kLeft}}),
                WithRows({{"api", "80", "x"}, {"web", "8080", "x"}, {"longname", "1"}}), WithHeight(6)});
  EXPECT_EQ(t->Height(), 3);
  // Every shown column is one blank wider than its Width, so two columns of 4 make a rule of 10.
  // The column of width 0 disappears with its cells, "longname" is cut to "long", and a row may
  // have fewer cells than there are columns.
  EXPECT_EQ(StripAnsi(t->View()), "──────────\nName Port \n──────────\napi    80 \nweb  8080 \nlong    1 ");
  EXPECT_TRUE(t->View().starts_with("\x1b[90m─────\x1b[0m\x1b[90m─────\x1b[0m\n"));
  // Only the focused table highlights its cursor row.
  EXPECT_EQ(t->View().find(kSelected), std::string::npos);
  t->Focus();
  EXPECT_NE(t->View().find(std::string(kSelected) + "api"), std::string::npos);

  t->SetStyles(style::ComponentTableStyles());  // rule below the titles only
  // Under these styles the header is two lines, so the same height of 6 now leaves 4 rows.
  t->SetHeight(6);
  EXPECT_EQ(t->Height(), 4);
  EXPECT_TRUE(StripAnsi(t->View()).starts_with("Name Port \n──────────\napi"));
}

TEST_F(TableTest, MovesOnKeysOnlyWhileFocused) {
  struct Case {
    std::vector<std::string> keys;
    int cursor;
    std::string top_visible;
  };
  // Five of twenty rows are visible. A full page moves by 5 and a half page by 5 / 2 = 2. The view
  // scrolls no further than needed: a cursor at 5 puts r1 on top, and "end" then "k" leaves r15
  // there because row 18 is still in view.
  const Case cases[] = {
      {{"down"}, 1, "r0"},
      {{"j", "j", "k"}, 1, "r0"},
      {{"pgdown"}, 5, "r1"},
      {{" "}, 5, "r1"},
      {{"f", "b"}, 0, "r0"},
      {{"d"}, 2, "r0"},
      {{"ctrl+d", "ctrl+d", "u"}, 2, "r0"},
      {{"G"}, 19, "r15"},
      {{"end", "k"}, 18, "r15"},
      {{"G", "g"}, 0, "r0"},
      {{"down", "down", "home"}, 0, "r0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.front());
    auto t = New({WithColumns({{"T", 3, 0}}), WithRows(Numbered(20)), WithHeight(8), WithFocused(true)});
    for (const auto& k : c.keys) t->Update(KeyMsg{k, k.size() == 1 ? k : ""});
    EXPECT_EQ(t->Cursor(), c.cursor);
    auto visible = Visible(*t, 3);
    ASSERT_EQ(visible.size(), 5u);
    EXPECT_EQ(visible.front(), c.top_visible);
    EXPECT_NE(std::find(visible.begin(), visible.end(), "r" + std::to_string(c.cursor)), visible.end());
  }
  auto blurred = New({WithColumns({{"T", 3, 0}}), WithRows(Numbered(20)), WithHeight(8)});
  blurred->Update(KeyMsg{"down"});
  EXPECT_EQ(blurred->Cursor(), 0);
}

TEST_F(TableTest, HalfPageIsRoundedDown) {
  auto t = New({WithColumns({{"T", 3, 0}}), WithRows(Numbered(40)), WithHeight(18), WithFocused(true)});
  ASSERT_EQ(t->Height(), 15);
  // Half of 15 rows is 7, so the cursor goes from 20 to 13 and then to 6.
  t->SetCursor(20);
  t->Update(KeyMsg{"u", "u"});
  EXPECT_EQ(t->Cursor(), 13);
  t->Update(KeyMsg{"ctrl+u"});
  EXPECT_EQ(t->Cursor(), 6);
}

TEST_F(TableTest, EmptyRowsCursorAndFiller) {
  auto t = New({WithColumns({{"T", 3, 0}}), WithRows(Numbered(5)), WithHeight(5), WithFocused(true)});
  t->SetCursor(4);
  t->SetRows(Numbered(2));  // shrinks below the cursor
  EXPECT_EQ(t->Cursor(), 1);
  t->SetRows({});
  EXPECT_EQ(t->Cursor(), -1);
  EXPECT_FALSE(t->SelectedRow().has_value());
  t->Update(KeyMsg{"down"});
  EXPECT_EQ(t->Cursor(), -1);
  // Height 5 less three header lines leaves two blank rows.
  EXPECT_EQ(StripAnsi(t->View()), "────\nT   \n────\n\n");  // blank rows area

  t->SetFiller({"To view traffic:", "b", "c", "d"});
  t->SetWidth(6);
  // The two free rows take the first two filler lines, each cut or padded to the width of 6; "c"
  // and "d" find no room.
  EXPECT_EQ(StripAnsi(t->View()), "────\nT   \n────\nTo vie\nb     ");
  t->SetRows(Numbered(1));  // rows return: the cursor stays -1 until moved
  EXPECT_EQ(t->Cursor(), -1);
  t->FromValues("a,b\nc", ",");
  EXPECT_EQ(t->Rows(), (std::vector<Row>{{"a", "b"}, {"c"}}));
}

TEST_F(TableTest, AlignSharesTheWidth) {
  struct Case {
    int width;
    int stretch;
    std::vector<int> widths;
  };
  // Each column costs one blank, so 40 leaves 37 to share: A takes its 10, B gets the remaining 27
  // of its 30 and C nothing. At 60 there are 57, and the 12 left over go to the last column for -1
  // (5 + 12 = 17) or to column 0 (10 + 12 = 22).
  const Case cases[] = {
      {40, -1, {10, 27, 0}}, {60, -1, {10, 30, 17}}, {60, 0, {22, 30, 5}}, {1, -1, {0, 0, 0}}, {0, -1, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto t =
        New({WithColumns({{"A", 1, 0}, {"B", 1, 0}, {"C", 1, 0}}),
             WithRows({{std::string(10, 'a'), std::string(30, 'b'), std::string(5, 'c')}}), WithStretch(c.stretch)});
    t->Align(c.width);
    std::vector<int> got;
    for (const auto& col : t->Columns()) got.push_back(col.Width);
    EXPECT_EQ(got, c.widths);
  }
}

}  // namespace
}  // namespace qx::ui::components::table
