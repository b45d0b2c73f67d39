#pragma once
// A foldable view of bracketed text (in practice indented JSON). The tree comes from the
// line structure alone: a line ending in "[" or "{" opens a level, a line starting with
// "]" or "}" closes it; lines are shown exactly as written. The viewer shows the visible
// lines in a one-column scrolling list with a cursor, rendering at most twice its height
// of rows around the cursor. Event loop only.
//
// The text comes from outside (recorded bodies), so nothing here recurses over the tree:
// every walk keeps its own stack, and a tree of any depth is torn down without recursion.
// Parse builds at most kMaxLines nodes from at most kMaxBytes of text; past either it ends
// the tree with one line saying that the rest was cut.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "platform/tui/keys.h"
#include "platform/tui/tea.h"
#include "platform/tui/viewport.h"

namespace qx::ui::components::outline {

struct Node;
using NodeRef = std::shared_ptr<Node>;
using Row = std::vector<std::string>;

struct Column {
  std::string Title;
  int Width = 0;  // <= 0 hides the column
};

// What Parse builds at most from one text.
inline constexpr size_t kMaxLines = 100'000;
inline constexpr size_t kMaxBytes = size_t{8} << 20;

struct Node : std::enable_shared_from_this<Node> {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // iterative: a chain of any length does not deepen the stack

  std::string Text;  // the source line, indentation included
  bool Open = true;
  std::vector<NodeRef> Children;  // an opening line's own closing line is its last child

  // The visible rows of the subtree and, in parallel, the node of each row. A closed node
  // with children is one summary row: its text, the first child trimmed, "... " when more
  // lies between, the last child trimmed.
  std::pair<std::vector<Row>, std::vector<NodeRef>> Rows();
  void OpenAll(bool open);
  // Level n leaves the first n levels open and closes everything deeper; negative opens all.
  void OpenToLevel(int level);
  void Dump(int level) const;  // debug log, depth first
};

struct Parser {
  NodeRef Root;
  std::vector<NodeRef> Stack;  // open levels, innermost last

  void Push(const std::string& line);
};
Parser NewParser(NodeRef root);
// The tree of text; the root's only child when it has exactly one. Never fails. Text past
// kMaxLines lines or kMaxBytes bytes is left out; a last top-level line then says so.
NodeRef Parse(std::string_view text);

// The table's bindings, except that the space key does not page down.
using KeyMap = table::KeyMap;
KeyMap DefaultKeyMap();

class Model;
using Option = std::function<void(Model&)>;
Option WithColumns(std::vector<Column> cols);
Option WithRows(std::vector<Row> rows);
Option WithFocused(bool focused);
Option WithStyles(style::TableStyles styles);

class Model {
 public:
  Model();

  outline::KeyMap KeyMap;
  platform::tui::KeyHelp Help;

  // Movement keys while focused; returns the changed viewer and no command.
  std::pair<Model, platform::tui::Cmd> Update(const platform::tui::Msg& msg) const;
  std::string View() const;
  std::string HelpView() const;

  bool Focused() const { return focus_; }
  void Focus();
  void Blur();

  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<Column>& Columns() const { return cols_; }
  std::optional<Row> SelectedRow() const;
  void SetRows(std::vector<Row> rows, std::vector<NodeRef> nodes);
  void SetColumns(std::vector<Column> cols);
  void SetStyles(style::TableStyles styles);
  void SetWidth(int width);
  void SetHeight(int height);  // total height, the rule included
  int Width() const { return viewport_.Width(); }
  int Height() const { return viewport_.Height(); }
  int Cursor() const { return cursor_; }
  void SetCursor(int index);
  void MoveUp(int n);
  void MoveDown(int n);
  void GotoTop() { MoveUp(cursor_); }
  void GotoBottom() { MoveDown(static_cast<int>(rows_.size())); }
  void Align(int width);  // needs one column
  void UpdateViewport();

  // Flips the node at p (and with `children` sets all its descendants to match). The
  // caller rebuilds the rows.
  void Toggle(int p, bool children);
  void MoveUpALevel(int p);    // to the row of p's parent, when shown
  void MoveDownALevel(int p);  // to p's first shown child
  std::string TextAtCursor() const;

 private:
  friend Option WithColumns(std::vector<Column>);
  friend Option WithRows(std::vector<Row>);
  friend Option WithFocused(bool);
  friend Option WithStyles(style::TableStyles);
  friend Model New(std::vector<Option>);

  std::string headersView() const;
  std::string renderRow(int r) const;

  std::vector<Column> cols_;
  std::vector<Row> rows_;
  std::vector<NodeRef> nodes_;
  int cursor_ = 0;
  bool focus_ = false;
  style::TableStyles styles_;
  platform::tui::Viewport viewport_;
  int start_ = 0;
  int end_ = 0;
};

Model New(std::vector<Option> options = {});

}  // namespace qx::ui::components::outline
