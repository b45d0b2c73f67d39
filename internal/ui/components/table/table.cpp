/*
 * Draws a scrolling table and moves its cursor. UpdateViewport renders only the rows near the
 * cursor into the viewport and records that window in start_ and end_; the viewport's offset
 * counts lines within the window, not rows of the table. MoveUp and MoveDown therefore have to
 * correct the offset when the window slides. Setters refresh the viewport at once, except
 * SetFiller, while options leave a single refresh to New. View puts the header, drawn anew on each
 * call, above the viewport.
 */
#include "internal/ui/components/table/table.h"

#include <algorithm>

#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::components::table {
namespace {

using platform::tui::KeyBinding;

// The smaller of high and (the larger of v and low): high wins when low exceeds it.
int Clamp(int v, int low, int high) { return std::min(high, std::max(v, low)); }

// Text on one line, padded or cut to exactly `width` cells and placed by `align`.
std::string Fit(const platform::tui::Style& base, std::string_view text, int width, platform::tui::Position align) {
  return base.Inline().Width(width).MaxWidth(width).Align(align).Render(text);
}

}  // namespace

std::vector<KeyBinding> KeyMap::ShortHelp() const { return {LineUp, LineDown}; }

std::vector<std::vector<KeyBinding>> KeyMap::FullHelp() const {
  return {{LineUp, LineDown, GotoTop, GotoBottom}, {PageUp, PageDown, HalfPageUp, HalfPageDown}};
}

KeyMap DefaultKeyMap() {
  return KeyMap{
      .LineUp = {{"up", "k"}, "↑/k", "up"},
      .LineDown = {{"down", "j"}, "↓/j", "down"},
      .PageUp = {{"b", "pgup"}, "b/pgup", "page up"},
      .PageDown = {{"f", "pgdown", " "}, "f/pgdn", "page down"},
      .HalfPageUp = {{"u", "ctrl+u"}, "u", "½ page up"},
      .HalfPageDown = {{"d", "ctrl+d"}, "d", "½ page down"},
      .GotoTop = {{"home", "g"}, "g/home", "go to start"},
      .GotoBottom = {{"end", "G"}, "G/end", "go to end"},
  };
}

Option WithColumns(std::vector<Column> cols) {
  return [cols = std::move(cols)](Model& m) { m.cols_ = cols; };
}
Option WithRows(std::vector<Row> rows) {
  return [rows = std::move(rows)](Model& m) { m.rows_ = rows; };
}
// The header is measured when this option runs, so columns and styles must come earlier in the
// list. With a visible column and the default styles the header has three lines (rule, titles,
// rule), so a height of 5 leaves 2 for rows.
Option WithHeight(int height) {
  return [height](Model& m) { m.viewport_.SetHeight(height - m.HeaderHeight()); };
}
Option WithFocused(bool focused) {
  return [focused](Model& m) { m.focus_ = focused; };
}
Option WithStyles(style::TableStyles styles) {
  return [styles = std::move(styles)](Model& m) { m.styles_ = styles; };
}
Option WithStretch(int column) {
  return [column](Model& m) { m.stretch_ = column; };
}

Model::Model() : KeyMap(DefaultKeyMap()), styles_(style::DefaultTableStyles()), viewport_(0, 20) {}

std::shared_ptr<Model> New(std::vector<Option> options) {
  auto m = std::make_shared<Model>();
  for (const auto& option : options) option(*m);
  m->UpdateViewport();
  return m;
}

std::pair<Model, platform::tui::Cmd> Model::Update(const platform::tui::Msg& msg) {
  const auto* key = platform::tui::As<platform::tui::KeyMsg>(msg);
  if (!focus_ || key == nullptr) return {*this, {}};
  const int h = viewport_.Height();
  if (KeyMap.LineUp.Matches(*key))
    MoveUp(1);
  else if (KeyMap.LineDown.Matches(*key))
    MoveDown(1);
  else if (KeyMap.PageUp.Matches(*key))
    MoveUp(h);
  else if (KeyMap.PageDown.Matches(*key))
    MoveDown(h);
  else if (KeyMap.HalfPageUp.Matches(*key))
    MoveUp(h / 2);
  else if (KeyMap.HalfPageDown.Matches(*key))
    MoveDown(h / 2);
  else if (KeyMap.GotoTop.Matches(*key))
    GotoTop();
  else if (KeyMap.GotoBottom.Matches(*key))
    GotoBottom();
  return {*this, {}};
}

std::string Model::View() const { return headersView() + "\n" + viewport_.View(); }

std::string Model::HelpView() const { return Help.ShortHelpView(KeyMap.ShortHelp()); }

// The highlight is part of the rendered row text, so a change of focus shows only after the rows
// are rendered again.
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

// The cursor is only ever lowered here: going from 10 rows to 4 moves it from 9 to 3. After an
// empty list it stays at -1 until SetCursor or a move.
void Model::SetRows(std::vector<Row> rows) {
  rows_ = std::move(rows);
  cursor_ = std::min(cursor_, static_cast<int>(rows_.size()) - 1);
  UpdateViewport();
}

void Model::FromValues(std::string_view text, std::string_view separator) {
  std::vector<Row> rows;
  for (const auto& line : platform::tui::SplitLines(text)) {
    Row row;
    size_t start = 0;
    for (;;) {
      // Empty fields are kept: "a,,b" split at "," gives "a", "" and "b". An empty separator would
      // match without advancing, so the whole line becomes one cell.
      size_t at = separator.empty() ? std::string::npos : line.find(separator, start);
      if (at == std::string::npos) {
        row.push_back(line.substr(start));
        break;
      }
      row.push_back(line.substr(start, at - start));
      start = at + separator.size();
    }
    rows.push_back(std::move(row));
  }
  SetRows(std::move(rows));
}

void Model::SetColumns(std::vector<Column> cols) {
  cols_ = std::move(cols);
  UpdateViewport();
}

void Model::SetStyles(style::TableStyles styles) {
  styles_ = std::move(styles);
  UpdateViewport();
}

void Model::SetFiller(std::vector<std::string> lines) { filler_ = std::move(lines); }

void Model::SetWidth(int width) {
  viewport_.SetWidth(std::max(0, width));
  UpdateViewport();
}

// The header is measured only at this call: a total of 10 leaves 7 rows under DefaultTableStyles
// and 8 under ComponentTableStyles. If later styles or columns change the header's height, the
// caller has to set the height again.
void Model::SetHeight(int height) {
  viewport_.SetHeight(std::max(0, height - HeaderHeight()));
  UpdateViewport();
}

void Model::SetCursor(int index) {
  cursor_ = Clamp(index, 0, static_cast<int>(rows_.size()) - 1);
  UpdateViewport();
}

// Moving up slides the rendered window up too, so adding n to the offset keeps the same rows in
// view. With h = 10, 100 rows, cursor 30 and offset 5, the window starts at row 20 and the top
// visible row is 25; one step up starts it at 19 with offset 6, again row 25.
void Model::MoveUp(int n) {
  const int h = viewport_.Height();
  const int offset = viewport_.YOffset();
  cursor_ = Clamp(cursor_ - n, 0, static_cast<int>(rows_.size()) - 1);
  // While the window starts at row 0 the offset is a row number, and it must not pass the cursor
  // or the cursor would scroll off the top.
  if (start_ == 0) {
    viewport_.SetYOffset(Clamp(offset, 0, cursor_));
  } else if (start_ < h) {
    viewport_.SetYOffsetUnclamped(Clamp(Clamp(offset + n, 0, cursor_), 0, h));
  } else if (offset >= 1) {
    viewport_.SetYOffsetUnclamped(Clamp(offset + n, 1, h));
  }
  UpdateViewport();
}

// Renders first, unlike MoveUp, because the branches need start_ and end_ of the new window. As
// that window slides down by n, n is taken from the offset to hold the view still.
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
    // The cursor has just left the first screen: with h = 10, going from row 9 to 10 sets the
    // offset to 1 and shows rows 1 to 10.
    viewport_.SetYOffset(Clamp(offset + 1, 0, 1));
  }
}

void Model::Align(int width) {
  viewport_.SetWidth(std::max(0, width));
  UpdateViewport();
  std::vector<int> need(cols_.size(), 0);
  for (size_t j = 0; j < cols_.size(); ++j) {
    need[j] = platform::tui::Width(cols_[j].Title);
    for (const auto& row : rows_) {
      if (j < row.size()) need[j] = std::max(need[j], platform::tui::Width(row[j]));
    }
  }
  int remaining = viewport_.Width();
  for (size_t i = 0; i < cols_.size(); ++i) {
    // The strict comparison leaves a cell for the gap after the column. With needs 5, 8 and 4 in
    // 12 cells, the first gets 5 and leaves 6, the second gets 4 and leaves 0, and the third is
    // hidden. In 30 cells all fit, and the 10 spare ones widen the last column to 14 by default.
    if (need[i] < remaining) {
      cols_[i].Width = need[i];
      remaining -= need[i] + 1;
    } else if (remaining >= 2) {
      cols_[i].Width = remaining - 2;
      remaining = 0;
    } else {
      cols_[i].Width = 0;
    }
  }
  int stretch = stretch_ == -1 ? static_cast<int>(cols_.size()) - 1 : stretch_;
  // A hidden stretch column stays hidden: a width of 0 or 1 hides every column.
  if (stretch >= 0 && stretch < static_cast<int>(cols_.size()) && cols_[static_cast<size_t>(stretch)].Width > 0) {
    cols_[static_cast<size_t>(stretch)].Width += remaining;
  }
  UpdateViewport();
}

void Model::UpdateViewport() {
  const int h = viewport_.Height();
  std::vector<std::string> lines;
  if (rows_.empty() && !filler_.empty()) {
    start_ = 0;
    end_ = std::min(std::max(h, 0), static_cast<int>(filler_.size()));
    const int w = viewport_.Width();
    for (int i = start_; i < end_; ++i) {
      const auto& line = filler_[static_cast<size_t>(i)];
      lines.push_back(w > 0 ? Fit(style::Regular(), line, w, platform::tui::kLeft)
                            : style::Regular().Inline().Render(line));
    }
    viewport_.SetContent(platform::tui::JoinVertical(platform::tui::kLeft, lines));
    return;
  }
  // Cursor 30, h = 10 and 100 rows give rows 20 to 39. Both bounds stay within the rows, which
  // renderRow relies on because it does not check its index.
  start_ = cursor_ < 0 ? 0 : Clamp(cursor_ - h, 0, cursor_);
  end_ = Clamp(cursor_ + h, cursor_, static_cast<int>(rows_.size()));
  for (int r = start_; r < end_; ++r) lines.push_back(renderRow(r));
  viewport_.SetContent(platform::tui::JoinVertical(platform::tui::kLeft, lines));
}

std::string Model::headersView() const {
  std::vector<std::string> cells;
  for (const auto& col : cols_) {
    if (col.Width <= 0) continue;
    cells.push_back(styles_.Header.Render(Fit(style::Regular(), col.Title, col.Width, col.Align)));
  }
  if (cells.empty()) return {};
  return platform::tui::JoinHorizontal(platform::tui::kTop, cells);
}

int Model::HeaderHeight() const { return platform::tui::Height(headersView()); }

// Cells beyond the columns are dropped, and a short row simply ends early. The gap takes the row's
// style as well, so the cursor row's highlight runs on between cells.
std::string Model::renderRow(int r) const {
  const auto& base = r == cursor_ && focus_ ? styles_.Selected : styles_.Cell;
  const Row& row = rows_[static_cast<size_t>(r)];
  std::string out;
  for (size_t i = 0; i < row.size() && i < cols_.size(); ++i) {
    const Column& col = cols_[i];
    if (col.Width <= 0) continue;
    out += Fit(base, row[i], col.Width, col.Align);
    out += base.Inline().Render(" ");
  }
  return out;
}

}  // namespace qx::ui::components::table
