#pragma once
// The list widget of the screens: a scrolling table with a header line, fixed-width
// columns (each with its own alignment), a cursor row highlighted while focused, filler
// lines for an empty list and vi-like movement keys. Cells and titles are cut at the
// column width without an ellipsis. Only the rows near the cursor (at most twice the
// viewport height) are rendered, so drawing cost does not grow with the row count.
//
// New returns a shared reference that the screen keeps and changes in place. Event loop
// only; nothing is locked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ui/components/style/style.h"
#include "platform/tui/keys.h"
#include "platform/tui/style.h"
#include "platform/tui/tea.h"
#include "platform/tui/viewport.h"

namespace qx::ui::components::table {

struct Column {
  std::string Title;                  // may carry styling
  int Width = 0;                      // cells, without the gap after it; <= 0 hides the column
  platform::tui::Position Align = 0;  // 0 left, 0.5 centre, 1 right
};

// One text per column, in column order; may be shorter than the columns.
using Row = std::vector<std::string>;

struct KeyMap {
  platform::tui::KeyBinding LineUp, LineDown, PageUp, PageDown;
  platform::tui::KeyBinding HalfPageUp, HalfPageDown, GotoTop, GotoBottom;

  std::vector<platform::tui::KeyBinding> ShortHelp() const;
  std::vector<std::vector<platform::tui::KeyBinding>> FullHelp() const;
};
KeyMap DefaultKeyMap();

class Model;
using Option = std::function<void(Model&)>;

Option WithColumns(std::vector<Column> cols);
Option WithRows(std::vector<Row> rows);
Option WithHeight(int height);  // total height; the header's lines as configured so far
Option WithFocused(bool focused);
Option WithStyles(style::TableStyles styles);
Option WithStretch(int column);  // -1: the last column

class Model {
 public:
  Model();

  table::KeyMap KeyMap;
  platform::tui::KeyHelp Help;

  // Movement keys while focused; anything else is ignored. Returns a copy of the state
  // and no command.
  std::pair<Model, platform::tui::Cmd> Update(const platform::tui::Msg& msg);
  std::string View() const;
  std::string HelpView() const;

  bool Focused() const { return focus_; }
  void Focus();
  void Blur();

  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<Column>& Columns() const { return cols_; }
  std::optional<Row> SelectedRow() const;
  void SetRows(std::vector<Row> rows);  // the cursor moves up to the last row (-1: none)
  void FromValues(std::string_view text, std::string_view separator);
  void SetColumns(std::vector<Column> cols);
  void SetStyles(style::TableStyles styles);
  void SetFiller(std::vector<std::string> lines);  // shown at the next refresh
  void SetWidth(int width);
  void SetHeight(int height);  // total height, header included
  int Width() const { return viewport_.Width(); }
  int Height() const { return viewport_.Height(); }
  int Cursor() const { return cursor_; }
  void SetCursor(int index);
  void MoveUp(int n);
  void MoveDown(int n);
  void GotoTop() { MoveUp(cursor_); }
  void GotoBottom() { MoveDown(static_cast<int>(rows_.size())); }
  // Column widths from the content: left to right each column keeps its need while it
  // fits; the first that does not takes all but two cells of the rest and later ones are
  // hidden; spare cells go to the stretch column.
  void Align(int width);
  void UpdateViewport();

 private:
  friend Option WithColumns(std::vector<Column>);
  friend Option WithRows(std::vector<Row>);
  friend Option WithHeight(int);
  friend Option WithFocused(bool);
  friend Option WithStyles(style::TableStyles);
  friend Option WithStretch(int);
  friend std::shared_ptr<Model> New(std::vector<Option>);

  std::string headersView() const;
  std::string renderRow(int r) const;
  int HeaderHeight() const;

  std::vector<Column> cols_;
  std::vector<Row> rows_;
  int cursor_ = 0;
  bool focus_ = false;
  style::TableStyles styles_;
  platform::tui::Viewport viewport_;
  int start_ = 0;
  int end_ = 0;
  std::vector<std::string> filler_;
  int stretch_ = -1;
};

std::shared_ptr<Model> New(std::vector<Option> options = {});

}  // namespace qx::ui::components::table
