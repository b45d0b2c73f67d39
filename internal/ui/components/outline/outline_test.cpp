/*
 * Checks Parse, the folding calls on Node and the cursor handling of the viewer against one small
 * JSON text. Folding acts on the node tree while the viewer holds rows made from it, so each
 * change of the tree is followed by a call of Rows and SetRows before the viewer is looked at
 * again. The expected values are exact row texts, row counts and cursor positions, and for the
 * drawn view the exact cells and escape codes.
 */
#include "internal/ui/components/outline/outline.h"

#include <gtest/gtest.h>

#include "platform/tui/ansi.h"

namespace qx::ui::components::outline {
namespace {

using platform::tui::KeyMsg;
using platform::tui::StripAnsi;

// Seven lines: the root "{" gets "a", "b" and "}" as children, and "b" gets "1,", "2" and its own
// "]".
const std::string kDoc = "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}";

std::vector<std::string> Texts(const NodeRef& root) {
  std::vector<std::string> out;
  for (const auto& row : root->Rows().first) out.push_back(row.front());
  return out;
}

class OutlineTest : public testing::Test {
 protected:
  // A renderer with a set colour profile makes the escape codes in the view test predictable; it
  // is global, so TearDown takes it away again.
  void SetUp() override {
    style::SetRenderer(std::make_shared<platform::tui::StyleRenderer>(platform::tui::Profile::kAnsi));
  }
  void TearDown() override { style::SetRenderer(nullptr); }
};

TEST_F(OutlineTest, ParsesLevelsFromBrackets) {
  auto root = Parse(kDoc);
  EXPECT_EQ(root->Text, "{");
  ASSERT_EQ(root->Children.size(), 3u);
  EXPECT_EQ(root->Children[2]->Text, "}");
  const auto& b = root->Children[1];
  ASSERT_EQ(b->Children.size(), 3u);
  EXPECT_EQ(b->Children[2]->Text, "  ]");
  EXPECT_EQ(Texts(root).size(), 7u);

  auto trailing = Parse(kDoc + "\n");  // an empty last line: the root holds two children
  EXPECT_EQ(trailing->Text, "");
  EXPECT_EQ(trailing->Children.size(), 2u);
  EXPECT_EQ(Texts(trailing).front(), "");

  auto unbalanced = Parse("}\nlost");  // lines after a surplus closing line leave the tree
  EXPECT_EQ(unbalanced->Text, "}");
}

TEST_F(OutlineTest, FoldsIntoSummaries) {
  struct Case {
    const char* name;
    std::function<void(Node&)> fold;
    std::vector<std::string> rows;
  };
  // A summary joins the node's text, its first child trimmed, "... " and its last child trimmed.
  // Closing "b" thus gives "[", "1,", "... " and "]"; level 1 ends at the same rows because only
  // the root stays open.
  const Case cases[] = {
      {"close b", [](Node& r) { r.Children[1]->Open = false; }, {"{", "  \"a\": 1,", "  \"b\": [1,... ]", "}"}},
      {"close root", [](Node& r) { r.Open = false; }, {"{\"a\": 1,... }"}},
      {"level 0", [](Node& r) { r.OpenToLevel(0); }, {"{\"a\": 1,... }"}},
      {"level 1", [](Node& r) { r.OpenToLevel(1); }, {"{", "  \"a\": 1,", "  \"b\": [1,... ]", "}"}},
      {"level -1",
       [](Node& r) {
         // Nodes start open, so everything is closed first; otherwise level -1 would have nothing
         // to change.
         r.OpenAll(false);
         r.OpenToLevel(-1);
       },
       {"{", "  \"a\": 1,", "  \"b\": [", "    1,", "    2", "  ]", "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = Parse(kDoc);
    c.fold(*root);
    EXPECT_EQ(Texts(root), c.rows);
  }
  // With just two children nothing lies between the first and the last, so the summary has no "...
  // ".
  auto pair = Parse("{\n  \"k\": 1\n}");
  pair->Open = false;
  EXPECT_EQ(Texts(pair), std::vector<std::string>{"{\"k\": 1}"});
}

TEST_F(OutlineTest, ToggleAndLevelMoves) {
  auto root = Parse(kDoc);
  auto view = New({WithColumns({{"", 10}})});
  // Toggle changes nodes, not rows, so the rows have to be rebuilt after it.
  auto refresh = [&] {
    auto [rows, nodes] = root->Rows();
    view.SetRows(rows, nodes);
  };
  refresh();
  view.Toggle(0, true);  // closes everything
  refresh();
  EXPECT_EQ(view.Rows().size(), 1u);
  view.Toggle(0, true);  // opens it and every descendant
  refresh();
  EXPECT_EQ(view.Rows().size(), 7u);

  root->Children[1]->Open = false;
  refresh();
  view.Toggle(0, false);  // closes the root only; "b" stays closed beneath
  view.Toggle(0, false);
  refresh();
  EXPECT_EQ(view.Rows().size(), 4u);
  root->Children[1]->Open = true;
  refresh();

  view.SetCursor(3);  // "    1,"
  view.MoveUpALevel(view.Cursor());
  EXPECT_EQ(view.Cursor(), 2);
  view.MoveDownALevel(view.Cursor());
  EXPECT_EQ(view.Cursor(), 3);
  view.SetCursor(0);
  view.MoveUpALevel(0);  // top level: no parent shown
  EXPECT_EQ(view.Cursor(), 0);
  root->Children[1]->Open = false;
  refresh();
  // Row 2 shows the summary of "b", but TextAtCursor gives the node's own line, without the folded
  // children.
  view.SetCursor(2);
  view.MoveDownALevel(2);  // closed: nothing to go to
  EXPECT_EQ(view.Cursor(), 2);
  EXPECT_EQ(view.TextAtCursor(), "  \"b\": [");
}

TEST_F(OutlineTest, ViewCutsWithEllipsisAndAlwaysHighlightsTheCursor) {
  auto root = Parse(kDoc);
  auto [rows, nodes] = root->Rows();
  auto view = New({WithColumns({{"", 1}})});
  view.SetRows(rows, nodes);
  view.Align(10);
  // The height of 5 includes the rule, which leaves 4 rows. Of the 10 cells, 8 hold text and 2
  // stay blank: the "a" line has 9 cells and is cut to 7 plus the ellipsis, the "b" line has
  // exactly 8 and stays whole.
  view.SetHeight(5);
  EXPECT_EQ(view.Height(), 4);
  EXPECT_EQ(StripAnsi(view.View()), "──────────\n{         \n  \"a\": …  \n  \"b\": [  \n    1,    ");
  EXPECT_TRUE(view.View().starts_with("\x1b[90m──────────\x1b[0m\n\x1b[1;37;40m{"));

  auto [moved, cmd] = view.Update(KeyMsg{"down"});  // unfocused: no movement
  EXPECT_EQ(moved.Cursor(), 0);
  view.Focus();
  std::tie(moved, cmd) = view.Update(KeyMsg{" ", " "});  // no page down on space
  EXPECT_EQ(moved.Cursor(), 0);
  // A page is the 4 visible rows, so the cursor goes from 0 to 4.
  std::tie(moved, cmd) = moved.Update(KeyMsg{"pgdown"});
  EXPECT_EQ(moved.Cursor(), 4);
  EXPECT_EQ(view.Cursor(), 0);  // the old value is unchanged
}

}  // namespace
}  // namespace qx::ui::components::outline
