#include "internal/ui/components/outline/outline.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::components::outline {
namespace {

int Clamp(int v, int low, int high) { return std::min(high, std::max(v, low)); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool HasChild(const Node& parent, const NodeRef& child) {
  return std::find(parent.Children.begin(), parent.Children.end(), child) != parent.Children.end();
}

}  // namespace

std::pair<std::vector<Row>, std::vector<NodeRef>> Node::Rows() {
  std::vector<Row> rows;
  std::vector<NodeRef> nodes;
  if (!Open && !Children.empty()) {
    const auto& first = Children.front();
    bool more = Children.size() > 2 || (Children.size() == 2 && !first->Children.empty());
    std::string summary = Text + std::string(Trim(first->Text)) + (more ? "... " : "") +
                          std::string(Trim(Children.back()->Text));
    rows.push_back({std::move(summary)});
    nodes.push_back(shared_from_this());
    return {rows, nodes};
  }
  rows.push_back({Text});
  nodes.push_back(shared_from_this());
  for (const auto& child : Children) {
    auto [child_rows, child_nodes] = child->Rows();
    rows.insert(rows.end(), child_rows.begin(), child_rows.end());
    nodes.insert(nodes.end(), child_nodes.begin(), child_nodes.end());
  }
  return {rows, nodes};
}

void Node::OpenAll(bool open) {
  Open = open;
  for (const auto& child : Children) child->OpenAll(open);
}

void Node::OpenToLevel(int level) {
  if (level == 0) {
    OpenAll(false);
    return;
  }
  Open = true;
  for (const auto& child : Children) child->OpenToLevel(level - 1);
}

void Node::Dump(int level) const {
  platform::log::Debugf("%d: %s\n", level, Text);
  for (const auto& child : Children) child->Dump(level + 1);
}

Parser NewParser(NodeRef root) { return Parser{root, {root}}; }

void Parser::Push(const std::string& line) {
  // More closing lines than opening ones: later lines land outside the tree.
  if (Stack.empty()) Stack.push_back(std::make_shared<Node>());
  auto node = std::make_shared<Node>();
  node->Text = line;
  Stack.back()->Children.push_back(node);
  std::string_view t = Trim(line);
  if (t.empty()) return;
  if (t.front() == ']' || t.front() == '}') Stack.pop_back();
  if (t.back() == '[' || t.back() == '{') Stack.push_back(node);
}

NodeRef Parse(std::string_view text) {
  auto root = std::make_shared<Node>();
  Parser parser = NewParser(root);
  for (const auto& line : platform::tui::SplitLines(text)) parser.Push(line);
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

Model New(std::vector<Option> options) {
  Model m;
  for (const auto& option : options) option(m);
  m.UpdateViewport();
  return m;
}

std::pair<Model, platform::tui::Cmd> Model::Update(const platform::tui::Msg& msg) const {
  Model m = *this;
  const auto* key = platform::tui::As<platform::tui::KeyMsg>(msg);
  if (!focus_ || key == nullptr) return {m, {}};
  const int h = m.viewport_.Height();
  if (m.KeyMap.LineUp.Matches(*key)) m.MoveUp(1);
  else if (m.KeyMap.LineDown.Matches(*key)) m.MoveDown(1);
  else if (m.KeyMap.PageUp.Matches(*key)) m.MoveUp(h);
  else if (m.KeyMap.PageDown.Matches(*key)) m.MoveDown(h);
  else if (m.KeyMap.HalfPageUp.Matches(*key)) m.MoveUp(h / 2);
  else if (m.KeyMap.HalfPageDown.Matches(*key)) m.MoveDown(h / 2);
  else if (m.KeyMap.GotoTop.Matches(*key)) m.GotoTop();
  else if (m.KeyMap.GotoBottom.Matches(*key)) m.GotoBottom();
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
  viewport_.SetHeight(std::max(0, height - platform::tui::Height(headersView())));
  UpdateViewport();
}

void Model::SetCursor(int index) {
  cursor_ = Clamp(index, 0, static_cast<int>(rows_.size()) - 1);
  UpdateViewport();
}

void Model::MoveUp(int n) {
  const int h = viewport_.Height();
  const int offset = viewport_.YOffset();
  cursor_ = Clamp(cursor_ - n, 0, static_cast<int>(rows_.size()) - 1);
  if (start_ == 0) {
    viewport_.SetYOffset(Clamp(offset, 0, cursor_));
  } else if (start_ < h) {
    viewport_.SetYOffsetUnclamped(Clamp(Clamp(offset + n, 0, cursor_), 0, h));
  } else if (offset >= 1) {
    viewport_.SetYOffsetUnclamped(Clamp(offset + n, 1, h));
  }
  UpdateViewport();
}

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
  if (!cols_.empty()) cols_.front().Width = viewport_.Width() - 2;
  UpdateViewport();
}

void Model::UpdateViewport() {
  const int h = viewport_.Height();
  start_ = Clamp(cursor_ - h, 0, cursor_);
  end_ = Clamp(cursor_ + h, cursor_, static_cast<int>(rows_.size()));
  std::vector<std::string> lines;
  for (int r = std::max(start_, 0); r < end_; ++r) lines.push_back(renderRow(r));
  viewport_.SetContent(platform::tui::JoinVertical(platform::tui::kLeft, lines));
  if (cursor_ == 0) viewport_.SetYOffset(0);
}

std::string Model::headersView() const {
  std::string rule;
  for (int i = 0; i < viewport_.Width(); ++i) rule += "─";
  return style::LineStyle().Render(rule);
}

std::string Model::renderRow(int r) const {
  const Row& row = rows_[static_cast<size_t>(r)];
  std::vector<std::string> cells;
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
  for (int i = p - 1; i >= 0; --i) {
    if (HasChild(*nodes_[static_cast<size_t>(i)], target)) {
      SetCursor(i);
      return;
    }
  }
}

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

std::string Model::TextAtCursor() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(nodes_.size())) return {};
  return nodes_[static_cast<size_t>(cursor_)]->Text;
}

}  // namespace qx::ui::components::outline
