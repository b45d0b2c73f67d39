/*
 * Shows bracketed text such as indented JSON as a table whose blocks can be folded. Parse feeds
 * lines to a Parser, which nests them into Nodes, and Node::Rows flattens the tree into rows and
 * nodes with matching indexes for Model::SetRows. The Model keeps a cursor over those rows and
 * renders only the ones near it into its viewport. Toggle changes nodes alone, so the caller must
 * run Rows and SetRows again before a fold is visible. Tree walks use explicit stacks, so deep
 * nesting does not exhaust the call stack.
 */
#include "internal/ui/components/outline/outline.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::components::outline {
namespace {

// The upper bound wins when the bounds cross: for an empty table, Clamp(0, 0, -1) gives -1, the
// cursor value for no row.
int Clamp(int v, int low, int high) { return std::min(high, std::max(v, low)); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Compares node identity, not text, because many lines, such as "},", look alike.
bool HasChild(const Node& parent, const NodeRef& child) {
  return std::find(parent.Children.begin(), parent.Children.end(), child) != parent.Children.end();
}

}  // namespace

Node::~Node() {
  // Children that only this node holds are taken apart here, level by level, so that no
  // destructor below runs with children of its own.
  std::vector<NodeRef> pending = std::move(Children);
  while (!pending.empty()) {
    NodeRef n = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means this list is the last holder. A node still held elsewhere keeps its
    // children.
    if (n && n.use_count() == 1) {
      for (auto& child : n->Children) pending.push_back(std::move(child));
      n->Children.clear();
    }
  }
}

// Every node must be owned by a shared_ptr, this one included, for shared_from_this. A closed node
// takes one row that joins its text with its first and last child: "{" over "a: 1,", "b: 2" and
// "}" shows as "{a: 1,... }".
std::pair<std::vector<Row>, std::vector<NodeRef>> Node::Rows() {
  std::vector<Row> rows;
  std::vector<NodeRef> nodes;
  std::vector<Node*> todo{this};  // depth first: the next node to show is last
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (!n->Open && !n->Children.empty()) {
      const auto& first = n->Children.front();
      bool more = n->Children.size() > 2 || (n->Children.size() == 2 && !first->Children.empty());
      rows.push_back({n->Text + std::string(Trim(first->Text)) + (more ? "... " : "") +
                      std::string(Trim(n->Children.back()->Text))});
      nodes.push_back(n->shared_from_this());
      continue;
    }
    rows.push_back({n->Text});
    nodes.push_back(n->shared_from_this());
    // Pushed in reverse so that the first child is popped first and the rows keep the order of the
    // text.
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) todo.push_back(it->get());
  }
  return {std::move(rows), std::move(nodes)};
}

void Node::OpenAll(bool open) {
  std::vector<Node*> todo{this};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    n->Open = open;
    for (const auto& child : n->Children) todo.push_back(child.get());
  }
}

// Level 0 closes this node and all below it; level 1 opens this node over closed children. A
// negative level never reaches 0 and so opens the whole tree.
void Node::OpenToLevel(int level) {
  std::vector<std::pair<Node*, int>> todo{{this, level}};
  while (!todo.empty()) {
    auto [n, l] = todo.back();
    todo.pop_back();
    if (l == 0) {
      n->OpenAll(false);
      continue;
    }
    n->Open = true;
    for (const auto& child : n->Children) todo.emplace_back(child.get(), l - 1);
  }
}

void Node::Dump(int level) const {
  std::vector<std::pair<const Node*, int>> todo{{this, level}};
  while (!todo.empty()) {
    auto [n, l] = todo.back();
    todo.pop_back();
    platform::log::Debugf("%d: %s\n", l, n->Text);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) todo.emplace_back(it->get(), l + 1);
  }
}

Parser NewParser(NodeRef root) { return Parser{root, {root}}; }

// A line is added to the innermost open block before its brackets are looked at, so a closing line
// becomes the last child of the line it closes, which Rows relies on for folded text.
void Parser::Push(const std::string& line) {
  // More closing lines than opening ones: later lines land outside the tree.
  if (Stack.empty()) Stack.push_back(std::make_shared<Node>());
  auto node = std::make_shared<Node>();
  node->Text = line;
  Stack.back()->Children.push_back(node);
  std::string_view t = Trim(line);
  if (t.empty()) return;
  // The pop must come before the push: a line such as "}, {" ends one block and then opens its
  // own.
  if (t.front() == ']' || t.front() == '}') Stack.pop_back();
  if (t.back() == '[' || t.back() == '{') Stack.push_back(node);
}

// Returns the only top-level line when there is just one, otherwise an untitled root over all of
// them. A final newline counts as starting one more, empty line, so "{\n}\n" gives the root and
// "{\n}" gives the "{" node.
NodeRef Parse(std::string_view text) {
  auto root = std::make_shared<Node>();
  Parser parser = NewParser(root);
  size_t lines = 0;
  size_t at = 0;
  bool cut = false;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // Only whole lines are kept: one that would end past the byte limit is dropped entirely, and
    // `at` is then the number of bytes taken so far.
    if (lines == kMaxLines || end > kMaxBytes) {
      cut = true;
      break;
    }
    parser.Push(std::string(text.substr(at, end - at)));
    ++lines;
    at = end + 1;
  }
  if (cut) {
    root->Children.push_back(std::make_shared<Node>());
    root->Children.back()->Text =
        platform::Sprintf("… cut: only the first %d lines (%d of %d bytes) are shown", lines, at, text.size());
  }
  // The returned reference raises the child's count above 1, so the root's destructor leaves its
  // subtree whole.
  if (root->Children.size() == 1) return root->Children.front();
  return root;
}

KeyMap DefaultKeyMap() {
  KeyMap k = table::DefaultKeyMap();
  k.PageDown.keys = {"f", "pgdown"};  // space folds in the JSON viewer
  return k;
}

Option WithColumns(std::vector<Column> cols) {
  return [cols = std::move(cols)](Model& m) { m.cols_ = cols; };
}
// Sets the rows without nodes, so folding, level moves and TextAtCursor have nothing to act on
// until SetRows supplies them.
Option WithRows(std::vector<Row> rows) {
  return [rows = std::move(rows)](Model& m) { m.rows_ = rows; };
}
Option WithFocused(bool focused) {
  return [focused](Model& m) { m.focus_ = focused; };
}
Option WithStyles(style::TableStyles styles) {
  return [styles = std::move(styles)](Model& m) { m.styles_ = styles; };
}

Model::Model() : KeyMap(DefaultKeyMap()), styles_(style::DefaultTableStyles()), viewport_(0, 20) {}

// Options write the fields directly, in order, and the single refresh afterwards makes them
// visible.
Model New(std::vector<Option> options) {
  Model m;
  for (const auto& option : options) option(m);
  m.UpdateViewport();
  return m;
}

// Works on a copy and leaves this model as it was. The copy shares the same nodes, so a later
// Toggle on either one changes the fold state for both.
std::pair<Model, platform::tui::Cmd> Model::Update(const platform::tui::Msg& msg) const {
  Model m = *this;
  const auto* key = platform::tui::As<platform::tui::KeyMsg>(msg);
  if (!focus_ || key == nullptr) return {m, {}};
  const int h = m.viewport_.Height();
  if (m.KeyMap.LineUp.Matches(*key))
    m.MoveUp(1);
  else if (m.KeyMap.LineDown.Matches(*key))
    m.MoveDown(1);
  else if (m.KeyMap.PageUp.Matches(*key))
    m.MoveUp(h);
  else if (m.KeyMap.PageDown.Matches(*key))
    m.MoveDown(h);
  else if (m.KeyMap.HalfPageUp.Matches(*key))
    m.MoveUp(h / 2);
  else if (m.KeyMap.HalfPageDown.Matches(*key))
    m.MoveDown(h / 2);
  else if (m.KeyMap.GotoTop.Matches(*key))
    m.GotoTop();
  else if (m.KeyMap.GotoBottom.Matches(*key))
    m.GotoBottom();
  return {m, {}};
}

std::string Model::View() const { return headersView() + "\n" + viewport_.View(); }

std::string Model::HelpView() const { return Help.ShortHelpView(KeyMap.ShortHelp()); }

void Model::Focus() {
  focus_ = true;
  UpdateViewport();
}

void Model::Blur() {
  focus_ = false;
  UpdateViewport();
}

std::optional<Row> Model::SelectedRow() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(rows_.size())) return std::nullopt;
  return rows_[static_cast<size_t>(cursor_)];
}

// The two lists must match index by index, as Node::Rows returns them. If a fold leaves 4 rows
// under a cursor at 9, the cursor moves to 3; with no rows it becomes -1.
void Model::SetRows(std::vector<Row> rows, std::vector<NodeRef> nodes) {
  rows_ = std::move(rows);
  nodes_ = std::move(nodes);
  if (cursor_ >= static_cast<int>(rows_.size())) cursor_ = static_cast<int>(rows_.size()) - 1;
  UpdateViewport();
}

void Model::SetColumns(std::vector<Column> cols) {
  cols_ = std::move(cols);
  UpdateViewport();
}

void Model::SetStyles(style::TableStyles styles) {
  styles_ = std::move(styles);
  UpdateViewport();
}

void Model::SetWidth(int width) {
  viewport_.SetWidth(std::max(0, width));
  UpdateViewport();
}

void Model::SetHeight(int height) {
  // The height given includes the rule above the rows, so the viewport gets what is left.
  viewport_.SetHeight(std::max(0, height - platform::tui::Height(headersView())));
  UpdateViewport();
}

void Model::SetCursor(int index) {
  cursor_ = Clamp(index, 0, static_cast<int>(rows_.size()) - 1);
  UpdateViewport();
}

// The viewport offset counts from start_, not from the first row. When the cursor rises, start_
// rises with it, so the offset must grow by the same amount to hold the picture still: with height
// 10, cursor 15, start_ 5 and offset 3, the top row is 8; one step up gives start_ 4 and offset 4,
// again row 8.
void Model::MoveUp(int n) {
  const int h = viewport_.Height();
  const int offset = viewport_.YOffset();
  cursor_ = Clamp(cursor_ - n, 0, static_cast<int>(rows_.size()) - 1);
  if (start_ == 0) {
    viewport_.SetYOffset(Clamp(offset, 0, cursor_));
  } else if (start_ < h) {
    viewport_.SetYOffsetUnclamped(Clamp(Clamp(offset + n, 0, cursor_), 0, h));
  } else if (offset >= 1) {
    // Here the cursor is line h of the rendered content, so offsets 1 to h are the ones that keep
    // it in view.
    viewport_.SetYOffsetUnclamped(Clamp(offset + n, 1, h));
  }
  UpdateViewport();
}

// Unlike MoveUp, this refreshes first, so the branches below see the new start_ and end_. As
// start_ moves down, the offset shrinks by the same amount to hold the picture still.
void Model::MoveDown(int n) {
  const int h = viewport_.Height();
  const int count = static_cast<int>(rows_.size());
  cursor_ = Clamp(cursor_ + n, 0, count - 1);
  UpdateViewport();
  const int offset = viewport_.YOffset();
  if (end_ == count && offset > 0) {
    viewport_.SetYOffset(Clamp(offset - n, 1, h));
  } else if (cursor_ > (end_ - start_) / 2 && offset > 0) {
    viewport_.SetYOffset(Clamp(offset - n, 1, cursor_));
  } else if (offset > 1) {
    // the rendered window already follows the cursor
  } else if (cursor_ > offset + h - 1) {
    viewport_.SetYOffset(Clamp(offset + 1, 0, 1));
  }
}

void Model::Align(int width) {
  viewport_.SetWidth(std::max(0, width));
  UpdateViewport();
  // renderRow cuts cells to the column width, so the rows must be rendered again after this
  // change.
  if (!cols_.empty()) cols_.front().Width = viewport_.Width() - 2;
  UpdateViewport();
}

// Renders at most h rows before the cursor and h from it on, so the cost follows the height and
// not the size of the tree. With height 10, cursor 50 and 200 rows, these are rows 40 to 59.
// Anything that changes rows, cursor, columns, styles or size must end up here.
void Model::UpdateViewport() {
  const int h = viewport_.Height();
  start_ = Clamp(cursor_ - h, 0, cursor_);
  end_ = Clamp(cursor_ + h, cursor_, static_cast<int>(rows_.size()));
  std::vector<std::string> lines;
  // start_ is -1 when there are no rows, hence the lower bound.
  for (int r = std::max(start_, 0); r < end_; ++r) lines.push_back(renderRow(r));
  viewport_.SetContent(platform::tui::JoinVertical(platform::tui::kLeft, lines));
  if (cursor_ == 0) viewport_.SetYOffset(0);
}

std::string Model::headersView() const {
  std::string rule;
  // The rule character takes several bytes, so it is appended as a string for each column.
  for (int i = 0; i < viewport_.Width(); ++i) rule += "─";
  return style::LineStyle().Render(rule);
}

std::string Model::renderRow(int r) const {
  const Row& row = rows_[static_cast<size_t>(r)];
  std::vector<std::string> cells;
  // Cells beyond the last column are left out, and a column of width 0 or less hides its cell. The
  // rest are cut with "…" or filled to exactly the column width.
  for (size_t i = 0; i < row.size() && i < cols_.size(); ++i) {
    int w = cols_[i].Width;
    if (w <= 0) continue;
    auto fitted = style::Regular().Inline().Width(w).Render(platform::tui::Truncate(row[i], w, "…"));
    cells.push_back(styles_.Cell.Render(fitted));
  }
  std::string line = platform::tui::JoinHorizontal(platform::tui::kTop, cells);
  if (r == cursor_) line = styles_.Selected.Render(line);  // highlighted even when unfocused
  return line;
}

// Without `children`, nodes below keep their own state and reappear as they were when this one
// opens again. With it, the whole subtree takes the new state.
void Model::Toggle(int p, bool children) {
  if (p < 0 || p >= static_cast<int>(nodes_.size())) return;
  Node& node = *nodes_[static_cast<size_t>(p)];
  node.Open = !node.Open;
  if (children) {
    for (const auto& child : node.Children) child->OpenAll(node.Open);
  }
}

void Model::MoveUpALevel(int p) {
  if (p < 0 || p >= static_cast<int>(nodes_.size())) return;
  const NodeRef& target = nodes_[static_cast<size_t>(p)];
  // A parent's row comes before its children's, so the search runs upwards. A top node has no
  // parent row, and the cursor stays.
  for (int i = p - 1; i >= 0; --i) {
    if (HasChild(*nodes_[static_cast<size_t>(i)], target)) {
      SetCursor(i);
      return;
    }
  }
}

// For an open node with children this finds the row right below. The children of a folded node
// have no rows, so nothing matches and the cursor stays.
void Model::MoveDownALevel(int p) {
  if (p < 0 || p >= static_cast<int>(nodes_.size())) return;
  const Node& parent = *nodes_[static_cast<size_t>(p)];
  for (int i = p + 1; i < static_cast<int>(nodes_.size()); ++i) {
    if (HasChild(parent, nodes_[static_cast<size_t>(i)])) {
      SetCursor(i);
      return;
    }
  }
}

// Returns the node's own full line, not the joined text of a folded row or a cell cut to the
// column width.
std::string Model::TextAtCursor() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(nodes_.size())) return {};
  return nodes_[static_cast<size_t>(cursor_)]->Text;
}

}  // namespace qx::ui::components::outline
